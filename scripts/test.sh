#!/usr/bin/env bash
# Set-up if needed, build, and run every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tests need everything but the benchmarks.
scripts/build.sh all
cd build
[ -z "${KQ_PHASE_LOG:-}" ] || echo "tests $(date +%s.%N)" >> "$KQ_PHASE_LOG"
# Four tests a core: most of them wait on services, timers and deadlines, not on the
# processor (the Windows header check, which compiles on every core, takes a slot for each).
ctest --output-on-failure -j "${KQ_TEST_JOBS:-$(( 4 * $(nproc) ))}" "$@"

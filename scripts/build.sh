#!/usr/bin/env bash
# Configures (once) and builds the project into build/.
# Usage: build.sh [target...]; by default everything: the product, its tools and tests
# ("all") and the benchmarks ("benchmarks").
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/setup.sh"
jobs=${KQ_JOBS:-$(nproc)}
phase() { [ -z "${KQ_PHASE_LOG:-}" ] || echo "$1 $(date +%s.%N)" >> "$KQ_PHASE_LOG"; }
if [ ! -f build/build.ninja ]; then
  phase configure
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(all)
  # A build configured without benchmarks has no such target.
  ninja -C build -t targets all 2>/dev/null | grep -q '^benchmarks:' && targets+=(benchmarks)
fi
phase build
cmake --build build -j "$jobs" --target "${targets[@]}"

#!/usr/bin/env bash
# Configures (once) and builds the project into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/setup.sh"
jobs=${KQ_JOBS:-$(nproc)}
phase() { [ -z "${KQ_PHASE_LOG:-}" ] || echo "$1 $(date +%s.%N)" >> "$KQ_PHASE_LOG"; }
if [ ! -f build/build.ninja ]; then
  phase configure
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
phase build
cmake --build build -j "$jobs"

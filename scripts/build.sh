#!/usr/bin/env bash
# Configures (once) and builds the project into build/ (or KQ_BUILD_DIR).
# Usage: build.sh [target...]; by default everything: the product, its tools and tests
# ("all") and the benchmarks ("benchmarks"). build.sh --print-targets prints the default
# targets of the configured build and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KQ_BUILD_DIR:-build}
jobs=${KQ_JOBS:-$(nproc)}
phase() { [ -z "${KQ_PHASE_LOG:-}" ] || echo "$1 $(date +%s.%N)" >> "$KQ_PHASE_LOG"; }
default_targets() {
  targets=(all)
  # A build configured without benchmarks has no such target. The list is read whole
  # before it is searched: `grep -q` in a pipe would stop early and ninja die of SIGPIPE,
  # which pipefail turns into "no benchmarks".
  local listed
  listed=$(ninja -C "$build" -t targets all 2>/dev/null)
  if grep -q '^benchmarks:' <<< "$listed"; then targets+=(benchmarks); fi
}
if [ "${1:-}" = "--print-targets" ]; then
  [ -f "$build/build.ninja" ] || { echo "build.sh: $build is not configured" >&2; exit 2; }
  default_targets
  echo "${targets[*]}"
  exit 0
fi
"$(dirname "$0")/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  phase configure
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets=("$@")
[ ${#targets[@]} -ne 0 ] || default_targets
phase build
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

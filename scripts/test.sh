#!/usr/bin/env bash
# Set-up if needed, build, and run every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd build
ctest --output-on-failure -j "${KQ_TEST_JOBS:-$(nproc)}" "$@"

#!/usr/bin/env bash
# Measures what CI does (`.ci/run`) from a fresh clone of the current commit, pinned to two
# cores with ccache off, and prints the phases (set-up, configure, build, tests), the 15
# slowest build steps and the 15 slowest tests.
# Usage: scripts/ci-time.sh [cores, default 0,1] [work folder, default a new temporary one]
set -euo pipefail
cores=${1:-0,1}
work=${2:-$(mktemp -d /tmp/kq-ci-time.XXXXXX)}
here=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$here" rev-parse HEAD)

git clone -q --no-local "$here" "$work/src"
git -C "$work/src" checkout -q "$commit"
cd "$work/src"
phases=$work/phases
log=$work/ci.log
echo "commit $commit, cores $cores, log $log"

start=$(date +%s.%N)
export KQ_PHASE_LOG=$phases CCACHE_DISABLE=1
status=0
taskset -c "$cores" bash .ci/run > "$log" 2>&1 || status=$?
end=$(date +%s.%N)
# The listings below stop reading early (head), which is no failure.
set +o pipefail

# The phase log holds "<name> <start time>" lines in order; each phase ends where the
# next begins, the last where the run ended.
echo
echo "phase        seconds"
awk -v end="$end" '{ name[NR] = $1; at[NR] = $2 }
  END { for (i = 1; i <= NR; i++) printf "%-12s %7.0f\n", name[i], (i < NR ? at[i + 1] : end) - at[i] }' "$phases"
awk -v s="$start" -v e="$end" 'BEGIN { printf "%-12s %7.0f\n", "all", e - s }'

echo
echo "15 slowest build steps (seconds)"
awk 'NR > 1 { printf "%7.1f %s\n", ($2 - $1) / 1000, $4 }' build/.ninja_log | sort -rn | head -15

echo
echo "15 slowest tests (seconds)"
grep -oE 'Test +#[0-9]+: [^ ]+ \.+[^0-9]*[0-9.]+ sec' "$log" |
  awk '{ printf "%7.1f %s\n", $(NF - 1), $3 }' | sort -rn | head -15
echo
grep -E 'tests passed|tests failed' "$log" || true
echo "exit status $status"
exit "$status"

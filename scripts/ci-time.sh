#!/usr/bin/env bash
# Measures what CI does (`.ci/run`) from a fresh clone of the current commit, pinned to two
# cores with ccache off, and prints the phases (set-up, configure, build, tests), the 15
# slowest build steps and the 15 slowest tests; when CI fails, what it printed about the
# failure. The clone and its build are removed afterwards unless --keep is given.
# Usage: scripts/ci-time.sh [--load] [--keep] [cores, default 0,1] [work folder, default a new temporary one]
#   --load  keeps every core not given to CI busy with a CPU-bound load for the whole run
#           (stress-ng, installed for this measurement only), as on a shared machine.
#   --keep  leaves the clone, its build and the log in the work folder.
set -euo pipefail
load=0 keep=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --load) load=1 ;;
    --keep) keep=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
cores=${1:-0,1}
work=${2:-}
made_work=0
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kq-ci-time.XXXXXX)
  made_work=1
fi
here=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$here" rev-parse HEAD)

load_pid=
cleanup() {
  [ -z "$load_pid" ] || kill -- "-$load_pid" 2>/dev/null || kill "$load_pid" 2>/dev/null || true
  if [ "$keep" -eq 0 ]; then
    # The build's tests start services of their own machines; none outlives the run.
    [ "$made_work" -eq 1 ] && rm -rf "$work" || rm -rf "$work/src" "$work/phases"
  fi
}
trap cleanup EXIT

if [ "$load" -eq 1 ]; then
  if ! command -v stress-ng >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends stress-ng >/dev/null
  fi
  # Every core this process may use but CI's own.
  others=$(python3 - "$cores" <<'PY'
import os, sys
def parse(text):
    out = set()
    for part in text.split(','):
        a, _, b = part.partition('-')
        out.update(range(int(a), int(b or a) + 1))
    return out
rest = sorted(os.sched_getaffinity(0) - parse(sys.argv[1]))
print(','.join(map(str, rest)))
PY
)
  if [ -n "$others" ]; then
    count=$(tr ',' '\n' <<< "$others" | wc -l)
    setsid taskset -c "$others" stress-ng --cpu "$count" --timeout 0 --quiet &
    load_pid=$!
    echo "load: stress-ng --cpu $count on cores $others"
  else
    echo "load: no core is left besides $cores"
  fi
fi

git clone -q --no-local "$here" "$work/src"
git -C "$work/src" checkout -q "$commit"
cd "$work/src"
phases=$work/phases
log=$work/ci.log
echo "commit $commit, cores $cores, log $log$([ "$keep" -eq 1 ] || echo ' (removed at the end)')"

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
if [ -s "$phases" ]; then
  awk -v end="$end" '{ name[NR] = $1; at[NR] = $2 }
    END { for (i = 1; i <= NR; i++) printf "%-12s %7.0f\n", name[i], (i < NR ? at[i + 1] : end) - at[i] }' "$phases"
fi
awk -v s="$start" -v e="$end" 'BEGIN { printf "%-12s %7.0f\n", "all", e - s }'

if [ -f build/.ninja_log ]; then
  echo
  echo "15 slowest build steps (seconds)"
  awk 'NR > 1 { printf "%7.1f %s\n", ($2 - $1) / 1000, $4 }' build/.ninja_log | sort -rn | head -15
fi

echo
echo "15 slowest tests (seconds)"
grep -oE 'Test +#[0-9]+: [^ ]+ \.+[^0-9]*[0-9.]+ sec' "$log" |
  awk '{ printf "%7.1f %s\n", $(NF - 1), $3 }' | sort -rn | head -15
echo
grep -E 'tests passed|tests failed' "$log" || true
if [ "$status" -ne 0 ]; then
  echo
  if grep -q 'The following tests FAILED' "$log"; then
    # ctest's list of failures, then each failed test's own output.
    sed -n '/The following tests FAILED/,$p' "$log"
    for name in $(sed -n '/The following tests FAILED/,$p' "$log" | awk '/ - /{ print $3 }'); do
      echo
      echo "--- output of $name"
      awk -v n="$name" '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { on = index($0, ": " n " ") > 0 && $0 !~ / Passed / }
        /^ *Start +[0-9]+: / { on = 0 }
        on { print }' "$log" | grep -E 'FAILED|Failure|error|Expected|Which is|Value of|Actual|Timeout|Exception' | head -40
    done
  else
    # It failed before the tests (set-up, configure or build): the end of what it printed.
    echo "CI failed before its tests; the last lines it printed:"
    grep -nE 'error|FAILED|Error' "$log" | tail -20
    tail -30 "$log"
  fi
fi
echo "exit status $status"
exit "$status"

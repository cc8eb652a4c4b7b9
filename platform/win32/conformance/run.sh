#!/usr/bin/env bash
# Runs each conformance probe twice, built for Windows under Wine and built against the
# stand-in, and compares what they print. Cases listed in accepted.md are left out of
# the comparison (and reported). Exits 77 (skipped) when Wine or the Windows build is
# missing, saying which.
# Each probe gets the two ports the loopback peer prints (its HTTP and HTTPS servers) as
# its arguments; the peer serves both runs and ends with the script.
# Usage: run.sh <stand-in probes folder> <Windows probes folder> <accepted.md> <peer> <probe>...
set -euo pipefail
native=$1 windows=$2 accepted=$3 peer=$4
shift 4

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if [ -z "$wine" ]; then
  echo "SKIPPED: wine64 is not installed (scripts/setup.sh installs it)"
  exit 77
fi
for probe in "$@"; do
  if [ ! -f "$windows/$probe.exe" ]; then
    echo "SKIPPED: $windows/$probe.exe was not built (x86_64-w64-mingw32-g++-posix was missing when the build was configured)"
    exit 77
  fi
done

work=$(mktemp -d)
# One prefix per run, in the temporary folder; its server goes with it. Wine makes its
# server's folder (wine-XXXXXX) in TMPDIR, so TMPDIR is inside the run's folder too.
mkdir "$work/tmp"
export TMPDIR=$work/tmp WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TZ=UTC LC_ALL=C.UTF-8
export KILNQUEST_MACHINE=$work/machine
server=$(dirname "$wine")/wineserver
command -v wineserver > /dev/null && server=wineserver
mkfifo "$work/peer.in"
"$peer" < "$work/peer.in" > "$work/peer.ports" &
peer_pid=$!
exec 3> "$work/peer.in"  # the peer serves while this stays open
# The server is asked to end and awaited (-w) before its folder goes.
trap 'exec 3>&-; wait "$peer_pid" 2> /dev/null || true; "$server" -k > /dev/null 2>&1 || true
  "$server" -w > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/peer.ports" ] && break; sleep 0.1; done
read -r ports < "$work/peer.ports" || { echo "the loopback peer did not start"; exit 1; }

# The accepted cases: the first column of accepted.md's table, one name in backticks.
sed -n 's/^| *`\([^`]*\)`.*/\1/p' "$accepted" | sort -u > "$work/accepted"

# Drops the accepted cases (a line "<case>: ...") from a probe's output.
keep() { awk -F': ' -v list="$work/accepted" 'BEGIN { while ((getline l < list) > 0) skip[l] = 1 } !($1 in skip)'; }

status=0 compared=0
for probe in "$@"; do
  # shellcheck disable=SC2086 # the two ports are two arguments
  "$wine" "$windows/$probe.exe" $ports > "$work/$probe.raw" 2> "$work/$probe.err" || {
    echo "$probe.exe failed under Wine:"; cat "$work/$probe.err"; status=1; continue; }
  tr -d '\r' < "$work/$probe.raw" > "$work/$probe.windows"
  # shellcheck disable=SC2086
  "$native/$probe" $ports > "$work/$probe.standin" || { echo "$probe failed on the stand-in"; status=1; continue; }
  if [ ! -s "$work/$probe.windows" ]; then
    echo "$probe.exe printed nothing under Wine"; status=1; continue
  fi
  keep < "$work/$probe.windows" > "$work/$probe.windows.kept"
  keep < "$work/$probe.standin" > "$work/$probe.standin.kept"
  if ! diff -u --label "$probe (Wine)" --label "$probe (stand-in)" "$work/$probe.windows.kept" "$work/$probe.standin.kept"; then
    status=1
  fi
  compared=$((compared + $(wc -l < "$work/$probe.windows.kept")))
  # An accepted case that now agrees should leave the list.
  while IFS= read -r name; do
    a=$(grep -m1 "^$name: " "$work/$probe.windows" || true)
    b=$(grep -m1 "^$name: " "$work/$probe.standin" || true)
    if [ -n "$a" ] && [ "$a" = "$b" ]; then
      echo "note: accepted case $name agrees now; take it out of accepted.md"
    fi
  done < "$work/accepted"
done
[ "$compared" -gt 0 ] || { echo "conformance: no case compared"; status=1; }
echo "conformance: $compared cases compared, $(wc -l < "$work/accepted") accepted differences left out"
exit $status

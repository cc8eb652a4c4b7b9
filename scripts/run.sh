#!/usr/bin/env bash
# Set-up if needed, build, create the default simulated machine (var/machine unless
# KILNQUEST_MACHINE says otherwise) and run the service in the foreground as an application,
# as a process of the machine that its console started (LocalSystem); Ctrl+C reaches it
# as CTRL_C_EVENT and it stops in order.
#
# --host-power [folder]: the machine takes its battery and AC adapter from this computer
# (/sys/class/power_supply, or a folder laid out like it).
# --host-network: the machine's network adapters, addresses, routes and neighbours are this
# computer's own (read through rtnetlink, never changed), and its Network List Manager's
# networks follow from them.
# With either (or both), the service runs under the machine's service control manager,
# which delivers its events, in a session of its own: the terminal's Ctrl+C reaches this
# script, not the service. On Ctrl+C (or SIGTERM, SIGHUP) the script stops the service
# through the manager and waits until it has stopped, then puts the machine's simulated
# battery and network back; it exits 0 when all of that went in order. A Ctrl+C during
# the start is acted on once the start is over.
# --no-build: run what the build folder (build/, or KQ_BUILD_DIR) holds, without set-up
# or build.
set -euo pipefail
cd "$(dirname "$0")/.."
host_power=""
power_folder=()
host_network=""
build_first=1
while [ $# -gt 0 ]; do
  case "$1" in
    --host-power)
      host_power=1
      shift
      if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
        power_folder=("$1")
        shift
      fi
      ;;
    --host-network)
      host_network=1
      shift
      ;;
    --no-build)
      build_first=""
      shift
      ;;
    *) break ;;
  esac
done
build=${KQ_BUILD_DIR:-build}
if [ -n "$build_first" ]; then scripts/build.sh; fi
export KILNQUEST_MACHINE="${KILNQUEST_MACHINE:-$PWD/var/machine}"
kqmachine=$build/bin/kqmachine
"$kqmachine" init
log="$("$kqmachine" path 'C:\ProgramData\Zentu Software\Kilnquest\log\KilnquestSvc.log')"
if [ -z "$host_power$host_network" ]; then
  echo "KilnquestSvc runs in the console until Ctrl+C; its log: $log"
  exec "$kqmachine" run 'C:\Program Files (x86)\Zentu Software\Kilnquest\KilnquestSvc.exe' /runasapp "$@"
fi

# A signal is noted, and acted on between the steps. Each step runs to its end: it starts
# with Ctrl+C ignored (an ignored signal stays so in the child from its birth, which a
# trap in the child could not promise), so the terminal's Ctrl+C, which reaches every
# program of its foreground group, does not cut a start in half; the script waits for it
# in a wait that a signal ends. (A Ctrl+C in the instant a step is being started is lost
# with the ignore: press it again.)
interrupted=""
trap 'interrupted=1' INT TERM HUP
step() {
  local title=$1
  shift
  trap '' INT
  "$@" &
  local pid=$!
  trap 'interrupted=1' INT
  [ -z "$title" ] || echo "$title" || true  # a terminal that hung up takes no more lines
  while kill -0 "$pid" 2>/dev/null; do wait "$pid" || true; done
  wait "$pid"
}
service_state() {
  "$kqmachine" service status KilnquestSvc 2>/dev/null | awk -F '\t' 'NR == 1 { print $2 }'
}
tail_pid=""
started=""
finish() {
  local status=$?
  set +e  # a write to a terminal that hung up fails; the stop goes on
  trap '' INT TERM HUP  # the stop and the restore finish whatever comes meanwhile
  if [ -n "$tail_pid" ]; then kill "$tail_pid" 2>/dev/null; fi
  local state out
  state=$(service_state)
  if [ -n "$state" ] && [ "$state" != STOPPED ]; then
    echo "Stopping KilnquestSvc through the service control manager"
    if out=$("$kqmachine" service stop KilnquestSvc); then
      printf '%s\n' "$out"
      case "$out" in
        *$'\texit=0\t'*) ;;
        *) echo "ERROR: KilnquestSvc stopped with an error (exit= above)" >&2; status=1 ;;
      esac
    else
      printf '%s\n' "$out"
      status=1
    fi
  elif [ -n "$started" ]; then
    echo "ERROR: KilnquestSvc had stopped before it was asked to:" >&2
    "$kqmachine" service status KilnquestSvc >&2
    status=1
  fi
  if [ -n "$host_power" ]; then "$kqmachine" power source simulated || status=1; fi
  if [ -n "$host_network" ]; then "$kqmachine" net source simulated || status=1; fi
  exit "$status"
}
trap finish EXIT
if [ -n "$host_power" ]; then step "" "$kqmachine" power source host "${power_folder[@]}"; fi
if [ -n "$host_network" ]; then step "" "$kqmachine" net source host; fi
[ -z "$interrupted" ] || exit 0
step "Starting KilnquestSvc through the service control manager" "$kqmachine" service start KilnquestSvc --wait
started=1
[ -z "$interrupted" ] || exit 0
if [ -n "$host_power" ]; then { "$kqmachine" power show || true; } | head -n 2; fi  # source and adapter
if [ -n "$host_network" ]; then
  "$kqmachine" nlm list || true
  echo "The network engine's view, from another terminal:"
  echo "  KILNQUEST_MACHINE=$KILNQUEST_MACHINE $build/bin/kqctl --session 1 call app.nevo.get_status"
fi
echo "KilnquestSvc runs on this computer's own sources until Ctrl+C; its log follows ($log)"
tail -n 0 -F "$log" &
tail_pid=$!
while [ -z "$interrupted" ] && kill -0 "$tail_pid" 2>/dev/null; do wait "$tail_pid" || true; done
if [ -z "$interrupted" ]; then
  echo "ERROR: the log's tail ended" >&2
  exit 1
fi
exit 0

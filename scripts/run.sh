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
# The machine is this user's own: one whose folder another user owns is refused (root's
# run too) before anything is locked or built.
# One run at a time on a machine: a run holds a lock on run.lock of the machine's folder
# from its first step to its end, and no program it starts holds it longer; a second run
# on the same machine says which run holds it and exits 1, touching nothing (no build
# either). The end stops only a service this run started and puts back only the sources
# this run switched. A console run that ends with an error says why (the errors its log
# gained meanwhile).
set -euo pipefail
cd "$(dirname "$0")/.."
arguments="$*"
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
export KILNQUEST_MACHINE="${KILNQUEST_MACHINE:-$PWD/var/machine}"
# A machine is its owner's alone, as its programs hold it: another user, root included,
# would work inside that user's folder and leave files there that the owner cannot change.
if [ -e "$KILNQUEST_MACHINE" ] && [ "$(stat -L -c %u "$KILNQUEST_MACHINE")" != "$(id -u)" ]; then
  owner=$(stat -L -c %U "$KILNQUEST_MACHINE")
  [ "$owner" != UNKNOWN ] || owner="uid $(stat -L -c %u "$KILNQUEST_MACHINE")"  # no name for it here
  echo "ERROR: the machine $KILNQUEST_MACHINE is $owner's, not $(id -un)'s: run as $owner," \
    "or give KILNQUEST_MACHINE a machine of your own" >&2
  exit 1
fi
mkdir -p "$KILNQUEST_MACHINE"
lock=$KILNQUEST_MACHINE/run.lock
exec {lock_fd}<>"$lock"
if ! flock -n "$lock_fd"; then
  holder=$(cat "$lock" 2>/dev/null || true)
  echo "ERROR: the machine $KILNQUEST_MACHINE is in use by another run: ${holder:-one that has just begun}" >&2
  echo "End that run first (Ctrl+C in its terminal), or give this one a machine of its own (KILNQUEST_MACHINE)." >&2
  exit 1
fi
printf 'scripts/run.sh %s (pid %s)\n' "$arguments" "$$" > "$lock"

# The run itself. No child gets the lock's descriptor, however long it lives (a killed
# run's tail or build would hold the machine for good): for the call, bash moves the
# descriptor that `{lock_fd}>&-` closes to a copy marked close-on-exec, and the lock, held
# by the open file, stays this shell's.
run() {
  if [ -n "$build_first" ]; then scripts/build.sh; fi
  kqmachine=$build/bin/kqmachine
  "$kqmachine" init
  log="$("$kqmachine" path 'C:\ProgramData\Zentu Software\Kilnquest\log\KilnquestSvc.log')"
  if [ -z "$host_power$host_network" ]; then
    echo "KilnquestSvc runs in the console until Ctrl+C; its log: $log"
    # The terminal's Ctrl+C reaches the program, which stops in order; the script stays to
    # say why it ended (a trap, unlike an ignore, does not pass on to the program). A
    # hang-up ends the script, which leads the terminal's session: the kernel then hangs up
    # the program too.
    trap : INT
    log_start=$(stat -c %s "$log" 2>/dev/null || echo 0)
    status=0
    "$kqmachine" run 'C:\Program Files (x86)\Zentu Software\Kilnquest\KilnquestSvc.exe' /runasapp "$@" || status=$?
    if [ "$status" -ne 0 ]; then
      # A log that was rotated meanwhile is read from its start.
      [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -ge "$log_start" ] || log_start=0
      errors=$(tail -c "+$((log_start + 1))" "$log" 2>/dev/null | awk '$4 == 7' | tail -n 5 || true)
      {
        echo "ERROR: KilnquestSvc ended with exit status $status; the errors it logged:"
        printf '%s\n' "${errors:-  none (its log: $log)}"
      } >&2 || true  # a terminal that hung up takes no more lines
    fi
    exit "$status"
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
  start_asked=""  # this run asked the manager to start the service
  started=""      # and it came up
  power_switched=""
  network_switched=""
  finish() {
    local status=$?
    set +e  # a write to a terminal that hung up fails; the stop goes on
    trap '' INT TERM HUP  # the stop and the restore finish whatever comes meanwhile
    if [ -n "$tail_pid" ]; then kill "$tail_pid" 2>/dev/null; fi
    local state="" out
    [ -z "$start_asked" ] || state=$(service_state)
    if [ -n "$state" ] && [ "$state" != STOPPED ]; then
      echo "Stopping KilnquestSvc through the service control manager"
      # What the stop says is shown; how it went is the service's state and exit code
      # afterwards (a stop refused, not over in time, or cut by the process's death).
      "$kqmachine" service stop KilnquestSvc
      out=$("$kqmachine" service status KilnquestSvc 2>&1)
      case "$out" in
        *$'\tSTOPPED\t'*$'\texit=0\t'*) ;;
        *)
          printf '%s\n' "$out"
          echo "ERROR: KilnquestSvc did not stop in order (its state and exit= above)" >&2
          status=1
          ;;
      esac
    elif [ -n "$started" ]; then
      echo "ERROR: KilnquestSvc had stopped before it was asked to:" >&2
      "$kqmachine" service status KilnquestSvc >&2
      status=1
    fi
    if [ -n "$power_switched" ]; then "$kqmachine" power source simulated || status=1; fi
    if [ -n "$network_switched" ]; then "$kqmachine" net source simulated || status=1; fi
    exit "$status"
  }
  trap finish EXIT
  # A service that runs already was started by someone else: this run leaves it alone.
  state=$(service_state) || true
  if [ "$state" != STOPPED ]; then
    echo "ERROR: KilnquestSvc is ${state:-unknown to the machine}, not started by this run; stop it first:" >&2
    echo "  KILNQUEST_MACHINE=$KILNQUEST_MACHINE $kqmachine service stop KilnquestSvc" >&2
    exit 1
  fi
  if [ -n "$host_power" ]; then
    power_switched=1
    step "" "$kqmachine" power source host "${power_folder[@]}"
  fi
  if [ -n "$host_network" ]; then
    network_switched=1
    step "" "$kqmachine" net source host
  fi
  [ -z "$interrupted" ] || exit 0
  start_asked=1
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
  # It ends with this run, however the run ends (a SIGKILL runs no trap).
  tail --pid=$$ -n 0 -F "$log" &
  tail_pid=$!
  while [ -z "$interrupted" ] && kill -0 "$tail_pid" 2>/dev/null; do wait "$tail_pid" || true; done
  if [ -z "$interrupted" ]; then
    echo "ERROR: the log's tail ended" >&2
    exit 1
  fi
  exit 0
}
run "$@" {lock_fd}>&-

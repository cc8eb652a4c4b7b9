#!/usr/bin/env bash
# Set-up if needed, build, create the default simulated machine (var/machine unless
# KILNQUEST_MACHINE says otherwise) and run the service in the foreground as an application,
# as a process of the machine that its console started (LocalSystem).
#
# --host-power [folder]: the machine takes its battery and AC adapter from this computer
# (/sys/class/power_supply, or a folder laid out like it).
# --host-network: the machine's network adapters, addresses, routes and neighbours are this
# computer's own (read through rtnetlink, never changed), and its Network List Manager's
# networks follow from them.
# With either (or both), the service runs under the machine's service control manager,
# which delivers its events, until Ctrl+C; the machine goes back to its simulated battery
# and network afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
host_power=""
power_folder=()
host_network=""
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
    *) break ;;
  esac
done
scripts/build.sh
export KILNQUEST_MACHINE="${KILNQUEST_MACHINE:-$PWD/var/machine}"
kqmachine=build/bin/kqmachine
$kqmachine init
log="$($kqmachine path 'C:\ProgramData\Zentu Software\Kilnquest\log\KilnquestSvc.log')"
if [ -z "$host_power$host_network" ]; then
  echo "KilnquestSvc runs in the console until Ctrl+C; its log: $log"
  exec $kqmachine run 'C:\Program Files (x86)\Zentu Software\Kilnquest\KilnquestSvc.exe' /runasapp "$@"
fi
restore() {
  $kqmachine service stop KilnquestSvc || true
  if [ -n "$host_power" ]; then $kqmachine power source simulated || true; fi
  if [ -n "$host_network" ]; then $kqmachine net source simulated || true; fi
}
trap restore EXIT
if [ -n "$host_power" ]; then $kqmachine power source host "${power_folder[@]}"; fi
if [ -n "$host_network" ]; then $kqmachine net source host; fi
$kqmachine service start KilnquestSvc --wait
if [ -n "$host_power" ]; then { $kqmachine power show || true; } | head -n 2; fi  # source and adapter
if [ -n "$host_network" ]; then
  $kqmachine nlm list || true
  echo "The network engine's view, from another terminal:"
  echo "  KILNQUEST_MACHINE=$KILNQUEST_MACHINE build/bin/kqctl --session 1 call app.nevo.get_status"
fi
echo "KilnquestSvc runs on this computer's own sources until Ctrl+C; its log follows ($log)"
tail -n 0 -F "$log"

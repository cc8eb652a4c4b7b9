#!/usr/bin/env bash
# Set-up if needed, build, create the default simulated machine (var/machine unless
# KILNQUEST_MACHINE says otherwise) and run the service in the foreground as an application,
# as a process of the machine that its console started (LocalSystem).
#
# --host-power [folder]: the machine takes its battery and AC adapter from this computer
# (/sys/class/power_supply, or a folder laid out like it), and the service runs under the
# machine's service control manager, which delivers its power events, until Ctrl+C; the
# machine goes back to its simulated battery afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
host_power=""
if [ "${1:-}" = "--host-power" ]; then
  host_power=1
  shift
fi
scripts/build.sh
export KILNQUEST_MACHINE="${KILNQUEST_MACHINE:-$PWD/var/machine}"
kqmachine=build/bin/kqmachine
$kqmachine init
log="$($kqmachine path 'C:\ProgramData\Zentu Software\Kilnquest\log\KilnquestSvc.log')"
if [ -z "$host_power" ]; then
  echo "KilnquestSvc runs in the console until Ctrl+C; its log: $log"
  exec $kqmachine run 'C:\Program Files (x86)\Zentu Software\Kilnquest\KilnquestSvc.exe' /runasapp "$@"
fi
$kqmachine power source host "$@"
trap '$kqmachine service stop KilnquestSvc || true; $kqmachine power source simulated' EXIT
$kqmachine service start KilnquestSvc --wait
{ $kqmachine power show || true; } | head -n 2  # source and adapter
echo "KilnquestSvc runs on this computer's battery and adapter until Ctrl+C; its log follows ($log)"
tail -n 0 -F "$log"

#!/usr/bin/env bash
# Set-up if needed, build, create the default simulated machine (var/machine unless
# KILNQUEST_MACHINE says otherwise) and run the service in the foreground as an application,
# as a process of the machine that its console started (LocalSystem).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export KILNQUEST_MACHINE="${KILNQUEST_MACHINE:-$PWD/var/machine}"
build/bin/kqmachine init
echo "KilnquestSvc runs in the console until Ctrl+C; its log: $(build/bin/kqmachine path 'C:\ProgramData\Zentu Software\Kilnquest\log\KilnquestSvc.log')"
exec build/bin/kqmachine run 'C:\Program Files (x86)\Zentu Software\Kilnquest\KilnquestSvc.exe' /runasapp "$@"

#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: the package lists are
# refreshed only when something is missing.
set -euo pipefail
[ -z "${KQ_PHASE_LOG:-}" ] || echo "set-up $(date +%s.%N)" >> "$KQ_PHASE_LOG"
packages=(build-essential cmake ninja-build ccache pkg-config libjsoncpp-dev libboost-all-dev libmsgsl-dev
  libpugixml-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler libsqlite3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev g++-mingw-w64-i686-posix
  wine64 g++-mingw-w64-x86-64-posix strace iproute2 lldb acl)
missing=()
for p in "${packages[@]}"; do
  # Captured, not piped: under pipefail a `grep -q` that stops first fails the pipeline.
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
# A fresh machine may be running its own package updates: wait for the package
# manager's lock (up to 10 minutes) instead of failing at once.
apt=(apt-get -o DPkg::Lock::Timeout=600)
$sudo "${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# The Windows header check (cmake/windows_headers.cmake): compiles every listed source,
# syntax only, with mingw-w64's 32-bit compiler against its Windows headers, in parallel.
# Prints how many sources it checked; fails when one of them does not compile cleanly.
# Usage: check-windows-headers.sh <compiler> <check folder>
# A header mingw-w64 lacks is reached by its includer's own fallback (platform/sdk_gaps),
# not by an include folder of the check's, so any compiler with mingw-w64's headers sees
# what this one sees.
# KQ_WINDOWS_CHECK_JOBS: compilations at a time (default: the number of cores).
set -euo pipefail
compiler=$1 check_dir=$2
jobs=${KQ_WINDOWS_CHECK_JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Windows as the product is built for it: a 32-bit Unicode program for Windows 10.
# GetProcAddress hands back a FARPROC that every caller casts to the function's own type;
# gcc warns on each such cast, so that one warning is left out.
common=$logs/common.rsp
flags=(-std=c++20 -Wall -Wextra -Werror -Wno-cast-function-type
  -DUNICODE -D_UNICODE -DNOMINMAX -D_WIN32_WINNT=0x0A00 -isystem "\"$check_dir/deps\"")
# The C++ library's headers are parsed once for all sources (about half of each source's
# time): a source's Windows declarations still come only from what it includes itself.
# Where a target's own definitions make the precompiled form unusable, gcc reads the
# header as text instead.
library=$logs/cxx_library.h
printf '#include <%s>\n' algorithm atomic chrono functional map memory mutex sstream stdexcept string thread \
  vector > "$library"
printf '%s\n' "${flags[@]}" > "$common"
"$compiler" @"$common" -x c++-header "$library" -o "$library.gch"
printf '%s\n' -fsyntax-only -include "\"$library\"" >> "$common"
export compiler logs common

# One line per source: "<source><tab><its target's flags file>", a source of two targets once.
list=$logs/list
for sources in "$check_dir"/*.sources; do
  while read -r source; do printf '%s\t%s\n' "$source" "${sources%.sources}.flags"; done < "$sources"
done | sort -u -t $'\t' -k1,1 > "$list"
count=$(wc -l < "$list")
[ "$count" -gt 0 ] || { echo "Windows header check: no sources listed in $check_dir"; exit 1; }

# Each failure leaves its compiler output in a log named after the source.
check_one() {
  local source=${1%%$'\t'*} flags=${1#*$'\t'}
  local log=$logs/${source//\//_}.log
  "$compiler" @"$common" @"$flags" "$source" > "$log" 2>&1 && rm -f "$log"
  return 0
}
export -f check_one
xargs -d '\n' -n 1 -P "$jobs" bash -c 'check_one "$1"' _ < "$list"

shopt -s nullglob
failed=("$logs"/*.log)
for log in "${failed[@]}"; do
  sed -n 1,40p "$log"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Windows header check: ${#failed[@]} of $count sources do not compile against mingw-w64's Windows headers"
  exit 1
fi
echo "Windows header check: $count sources compile against mingw-w64's Windows headers"

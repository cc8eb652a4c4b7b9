#!/usr/bin/env bash
# The Windows header check (cmake/windows_headers.cmake): compiles the listed sources,
# syntax only, with mingw-w64's 32-bit compiler against its Windows headers.
# Prints how many sources it checked; fails when one of them does not compile cleanly.
# Usage: check-windows-headers.sh --library <compiler> <check folder>
#          precompiles the C++ library's headers that every part uses (run once, first);
#        check-windows-headers.sh <compiler> <check folder> [part]
#          checks one part (parts/<part>.list), or every part when none is named.
# A header mingw-w64 lacks is reached by its includer's own fallback (platform/sdk_gaps),
# not by an include folder of the check's, so any compiler with mingw-w64's headers sees
# what this one sees.
# KQ_WINDOWS_CHECK_JOBS: compilations at a time (default: 1 for one part, which is one of
# ctest's tests beside the others; the number of cores for every part).
set -euo pipefail
library_only=0
if [ "${1:-}" = --library ]; then
  library_only=1
  shift
fi
compiler=$1 check_dir=$2 part=${3:-}

# Windows as the product is built for it: a 32-bit Unicode program for Windows 10.
# GetProcAddress hands back a FARPROC that every caller casts to the function's own type;
# gcc warns on each such cast, so that one warning is left out.
# The C++ library's headers are parsed once for all sources (about half of each source's
# time): a source's Windows declarations still come only from what it includes itself.
# Where a target's own definitions make the precompiled form unusable, gcc reads the
# header as text instead.
library=$check_dir/cxx_library.h
common=$check_dir/common.rsp
if [ "$library_only" -eq 1 ] || [ ! -f "$library.gch" ]; then
  flags=(-std=c++20 -Wall -Wextra -Werror -Wno-cast-function-type
    -DUNICODE -D_UNICODE -DNOMINMAX -D_WIN32_WINNT=0x0A00 -isystem "\"$check_dir/deps\"")
  printf '#include <%s>\n' algorithm atomic chrono functional map memory mutex sstream stdexcept string thread \
    vector > "$library"
  printf '%s\n' "${flags[@]}" > "$common.new"
  # Written beside and moved into place: a part never reads a half-written file.
  "$compiler" @"$common.new" -x c++-header "$library" -o "$library.gch.new"
  mv "$library.gch.new" "$library.gch"
  printf '%s\n' -fsyntax-only -include "\"$library\"" >> "$common.new"
  mv "$common.new" "$common"
  [ "$library_only" -eq 0 ] || { echo "Windows header check: C++ library headers precompiled"; exit 0; }
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export compiler logs common

# One line per source: "<source><tab><its target's flags file>".
if [ -n "$part" ]; then
  list=$check_dir/parts/$part.list
  [ -f "$list" ] || { echo "Windows header check: no part $part in $check_dir"; exit 1; }
  jobs=${KQ_WINDOWS_CHECK_JOBS:-1}
else
  list=$logs/list
  cat "$check_dir"/parts/*.list > "$list"
  jobs=${KQ_WINDOWS_CHECK_JOBS:-$(nproc)}
fi
count=$(grep -c . "$list" || true)
[ "$count" -gt 0 ] || { echo "Windows header check: no sources listed in $list"; exit 1; }

# Each failure leaves its compiler output in a log named after the source.
check_one() {
  local source=${1%%$'\t'*} flags=${1#*$'\t'}
  local log=$logs/${source//\//_}.log
  "$compiler" @"$common" @"$flags" "$source" > "$log" 2>&1 && rm -f "$log"
  return 0
}
export -f check_one
grep . "$list" | xargs -d '\n' -n 1 -P "$jobs" bash -c 'check_one "$1"' _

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

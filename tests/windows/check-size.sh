#!/usr/bin/env bash
# Fails unless the released executable is stripped and at most LIMIT bytes, and its symbols
# (function names and line tables) are in PROGRAM.exe.debug beside it, which it names.
#   tests/windows/check-size.sh PROGRAM.exe LIMIT
set -euo pipefail
exe=$1 limit=$2
size=$(stat -c %s "$exe")
echo "size: $size bytes ($(awk "BEGIN { printf \"%.2f\", $size / 1048576 }") MiB), at most $limit"
status=0
if ((size > limit)); then
  echo "too large"
  status=1
fi
sections=$(x86_64-w64-mingw32-objdump -h "$exe")
if grep -q ' \.debug_' <<<"$sections"; then
  echo "not stripped: debug sections left in it"
  status=1
fi
if [ -n "$(x86_64-w64-mingw32-nm "$exe" 2>/dev/null)" ]; then
  echo "not stripped: symbols left in it"
  status=1
fi
link=$(x86_64-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$exe" 2>/dev/null |
  tr -d '\0' | head -c 200 | LC_ALL=C tr -dc '[:print:]' | sed 's/\.debug.*/.debug/')
debug=$(dirname "$exe")/$(basename "$exe").debug
if [ "$link" != "$(basename "$debug")" ]; then
  echo "its .gnu_debuglink names '$link', not $(basename "$debug")"
  status=1
fi
if [ ! -f "$debug" ]; then
  echo "no symbol file $debug"
  exit 1
fi
grep -q ' \.debug_line ' <(x86_64-w64-mingw32-objdump -h "$debug") ||
  { echo "$debug has no line tables"; status=1; }
# The symbol file names the program's own functions, and an address inside one of them leads
# to its source line.
function=$(x86_64-w64-mingw32-nm -C "$debug" | grep -m1 ' [Tt] kestrune::do_install(' || true)
if [ -z "$function" ]; then
  echo "$debug does not name kestrune::do_install"
  status=1
else
  address=$(printf '0x%x' $((0x${function%% *} + 4)))
  line=$(x86_64-w64-mingw32-addr2line -e "$debug" "$address")
  echo "$address: $line"
  [[ $line =~ installer/setup/install\.cpp:[1-9][0-9]*$ ]] ||
    { echo "$debug gives no source line for kestrune::do_install"; status=1; }
fi
[ "$status" -ne 0 ] || echo "ok: stripped, symbols in $(basename "$debug")"
exit $status

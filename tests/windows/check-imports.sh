#!/usr/bin/env bash
# Fails unless the executable is a windowed (GUI subsystem) program that imports only DLLs that
# come with Windows: no C++ runtime, libgcc, winpthread or OpenSSL DLLs beside it.
#   tests/windows/check-imports.sh PROGRAM.exe
set -euo pipefail
dump=$(x86_64-w64-mingw32-objdump -p "$1")
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || { echo "not a windowed program"; exit 1; }
allowed='^(ADVAPI32|IPHLPAPI|KERNEL32|msvcrt|SHELL32|USER32|WS2_32|CRYPT32|bcrypt|GDI32|ole32)\.(dll|DLL)$'
status=0
while read -r dll; do
  if [[ $dll =~ $allowed ]]; then
    echo "ok: $dll"
  else
    echo "not a Windows DLL: $dll"
    status=1
  fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
exit $status

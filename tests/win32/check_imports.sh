#!/usr/bin/env bash
# check_imports.sh <exe>: the executable imports at load time only KnownDLLs, which Windows
# always maps from System32; every other system library is delay-loaded (cmake/win32.cmake)
# and so looked up only after the search is confined to System32, never beside the
# executable. Reads the PE import table with objdump.
set -euo pipefail
exe=$1
objdump=${ZORVEK_OBJDUMP:-x86_64-w64-mingw32-objdump}

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10, plus ntdll,
# which the kernel maps into every process.
known="advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32
  msctf msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32
  shlwapi user32 wldap32 ws2_32 ntdll"

# The "DLL Name" lines of the load-time import table only, not of delay imports.
imports=$("$objdump" -p "$exe" | awk '
  /^The Import Tables/ { in_table = 1; next }
  /^The / { in_table = 0 }
  in_table && /DLL Name:/ { print tolower($3) }')
if [[ -z $imports ]]; then
  echo "check_imports: no import table found in $exe" >&2
  exit 1
fi

status=0
for dll in $imports; do
  name=${dll%.dll}
  if [[ " $(echo $known) " == *" $name "* ]]; then
    echo "load-time import: $dll (KnownDLL)"
  else
    echo "check_imports: $exe imports $dll at load time; it is not a KnownDLL" >&2
    status=1
  fi
done
exit $status

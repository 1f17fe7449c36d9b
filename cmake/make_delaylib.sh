#!/bin/sh
# make_delaylib.sh <nm> <dlltool> <import-library> <dll-name> <output>
# Writes a delay-import library for <dll-name> with every function the import library
# exports: the program then loads the DLL on its first call, after start-up code has
# restricted the library search to System32, instead of at load time from the executable's
# folder first.
set -eu
nm=$1 dlltool=$2 implib=$3 dll=$4 out=$5
def="$out.def"
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  # Functions only ("T"): data cannot be delay-loaded.
  "$nm" -g --defined-only "$implib" | awk '$2 == "T" { print $3 }' | sort -u
} >"$def"
rm -f "$out"
"$dlltool" --def "$def" --dllname "$dll" --output-delaylib "$out"

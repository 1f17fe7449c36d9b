#!/usr/bin/env bash
# Installs what the Windows cross build needs on a Debian 12 machine: the
# mingw-w64 toolchain (posix threads), the mingw resource compiler, Wine 8 to
# run the Windows executables, a PE resource reader, the Authenticode signer,
# the Windows Installer package tools (wixl, msitools) and the source-package
# tooling that build-deps.sh uses. Idempotent; run as root.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "bootstrap-cross.sh: run as root (apt-get)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-mingw-w64-x86-64-posix
  gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  wine
  wine64
  icoutils
  osslsigncode
  wixl
  msitools
  openssl
  dpkg-dev
  cmake
  ninja-build
  make
  perl
  python3
  googletest
  nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Source lines for apt-get source: one deb-src entry per Debian binary entry
# already configured (bookworm, its updates and its security suite), so the
# sources come from the same mirrors as the binaries.
src_list=/etc/apt/sources.list.d/zorvek-deb-src.sources
added_src=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # deb822 stanzas that are Debian's own (bookworm suites)
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /Types:[ \t]*deb([ \t]|\n|$)/ && /Suites:[^\n]*bookworm/ {
           sub(/Types:[ \t]*deb/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*bookworm.*\)$/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
    if [[ -s $tmp.list ]]; then
      cp "$tmp.list" /etc/apt/sources.list.d/zorvek-deb-src.list
      added_src=1
    fi
    rm -f "$tmp.list"
  fi
  if [[ -s $tmp ]]; then
    cp "$tmp" "$src_list"
    added_src=1
  fi
  rm -f "$tmp"
fi

if (( ${#missing[@]} > 0 || added_src )); then
  apt-get update -qq
fi
if (( ${#missing[@]} > 0 )); then
  echo "bootstrap-cross.sh: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The posix-threads variant is needed for std::thread and friends; select it
# as the default compiler of the mingw target (build scripts also call the
# -posix names directly).
for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++; do
  if update-alternatives --list "$tool" >/dev/null 2>&1; then
    update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null
  fi
done

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres wine wrestool apt-get \
  osslsigncode wixl msibuild msiinfo msiextract; do
  command -v "$tool" >/dev/null || { echo "bootstrap-cross.sh: $tool missing" >&2; exit 1; }
done

#!/usr/bin/env bash
# Builds the Windows (x86_64 mingw-w64) static libraries the installer links:
# OpenSSL 3.0, nghttp2 (HTTP/2) and libcurl with Schannel TLS (curl carries no
# OpenSSL: TLS and the trusted roots are Windows'). All come from Debian's
# source packages at pinned versions and are installed into a cache directory
# keyed by those versions; a warm run finds the directory and builds nothing.
#
#   scripts/windows/build-deps.sh          prints the prefix on its last line
#
# ZORVEK_WIN_DEPS_CACHE   cache root (default ~/.cache/zorvek/win-deps)
# ZORVEK_WIN_JOBS         parallel jobs (default 2)
set -euo pipefail
# Resolved before any cd: $0 may be relative to the caller's directory.
toolchain_file="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw-w64.cmake"

OPENSSL_PIN=3.0.20-1~deb12u2
CURL_PIN=7.88.1-10+deb12u15
NGHTTP2_PIN=1.52.0-1+deb12u3

cache_root=${ZORVEK_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/var/tmp}/.cache}/zorvek/win-deps}
jobs=${ZORVEK_WIN_JOBS:-2}
host=x86_64-w64-mingw32
cc=$host-gcc-posix

log() { echo "build-deps.sh: $*" >&2; }

# Runs a build step with its output in a log file, shown only when the step fails.
quiet() {
  local logfile=$1
  shift
  if ! "$@" >>"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    log "failed: $* (log: $logfile)"
    return 1
  fi
}

# A pinned version may have left the archive (a security upload replaced by
# the next point release, or a suite whose sources are missing); then the
# newest available source of the same upstream release is used and named.
fetch_source() {
  local pkg=$1 pin=$2 dir=$3
  local upstream=${pin%%-*}
  local candidates=("$pin")
  while read -r v; do
    [[ $v == "$pin" ]] && continue
    [[ ${v%%-*} == "${upstream%.*}".* || ${v%%-*} == "$upstream" ]] && candidates+=("$v")
  done < <(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq)
  local v
  for v in "${candidates[@]}"; do
    if (cd "$dir" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1); then
      [[ $v != "$pin" ]] && log "$pkg $pin is not in the archive; using $v"
      echo "$v"
      return 0
    fi
  done
  log "no source of $pkg ${upstream} found (add deb-src lines: scripts/windows/bootstrap-cross.sh)"
  return 1
}

resolve_versions() {
  # Cheap path: a cache directory of the pinned versions is complete.
  if [[ -f $cache_root/openssl-$OPENSSL_PIN-curl-$CURL_PIN-nghttp2-$NGHTTP2_PIN/.complete ]]; then
    echo "$OPENSSL_PIN $CURL_PIN $NGHTTP2_PIN"
    return
  fi
  echo ""
}

# nlohmann-json is header-only and the same for every target; its Debian package is
# staged beside the libraries so the cross build finds it without searching the host's
# /usr/include (whose C library headers must stay out of a Windows build).
stage_json() {
  local prefix=$1
  local json_ver
  json_ver=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null) ||
    { log "nlohmann-json3-dev missing: run scripts/windows/bootstrap-cross.sh"; return 1; }
  if [[ $(cat "$prefix/json/VERSION" 2>/dev/null) != "$json_ver" ]]; then
    rm -rf "$prefix/json"
    mkdir -p "$prefix/json/include" "$prefix/json/share/cmake"
    cp -a /usr/include/nlohmann "$prefix/json/include/"
    cp -a /usr/share/cmake/nlohmann_json "$prefix/json/share/cmake/"
    echo "$json_ver" >"$prefix/json/VERSION"
  fi
}

versions=$(resolve_versions)
if [[ -n $versions ]]; then
  read -r openssl_ver curl_ver nghttp2_ver <<<"$versions"
  stage_json "$cache_root/openssl-$openssl_ver-curl-$curl_ver-nghttp2-$nghttp2_ver"
  echo "$cache_root/openssl-$openssl_ver-curl-$curl_ver-nghttp2-$nghttp2_ver"
  exit 0
fi

command -v "$cc" >/dev/null || { log "$cc missing: run scripts/windows/bootstrap-cross.sh"; exit 1; }

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # apt-get source downloads as _apt where it can

openssl_ver=$(fetch_source openssl "$OPENSSL_PIN" "$work")
curl_ver=$(fetch_source curl "$CURL_PIN" "$work")
nghttp2_ver=$(fetch_source nghttp2 "$NGHTTP2_PIN" "$work")
prefix=$cache_root/openssl-$openssl_ver-curl-$curl_ver-nghttp2-$nghttp2_ver
if [[ -f $prefix/.complete ]]; then
  stage_json "$prefix"
  echo "$prefix"
  exit 0
fi
rm -rf "$prefix"
start=$SECONDS

# The archive's Release files already vouch for the downloaded files' checksums.
(cd "$work" && dpkg-source -x "openssl_${openssl_ver#*:}.dsc" openssl >/dev/null 2>&1)
(cd "$work" && dpkg-source -x "curl_${curl_ver#*:}.dsc" curl >/dev/null 2>&1)
(cd "$work" && dpkg-source -x "nghttp2_${nghttp2_ver#*:}.dsc" nghttp2 >/dev/null 2>&1)

log "OpenSSL $openssl_ver for $host"
(
  cd "$work/openssl"
  quiet "$work/openssl.log" ./Configure mingw64 no-shared no-tests \
    --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
    CC=gcc-posix CXX=g++-posix
  # Only the libraries and headers: no programs, manuals or tests.
  quiet "$work/openssl.log" make -j"$jobs" build_libs
  quiet "$work/openssl.log" make install_dev
)

log "nghttp2 $nghttp2_ver for $host"
(
  cd "$work/nghttp2"
  # The library alone (no programs, documentation or tests), static. Its clock is Windows'
  # GetTickCount64: with winpthreads' clock_gettime found as well, 1.52 leaves a helper
  # undefined.
  quiet "$work/nghttp2.log" cmake -S . -B build -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=0
  quiet "$work/nghttp2.log" cmake --build build -j"$jobs"
  quiet "$work/nghttp2.log" cmake --install build
)

log "curl $curl_ver for $host (Schannel, nghttp2)"
(
  cd "$work/curl"
  # Debian stacks its GnuTLS and NSS flavours as the last two patches; the
  # plain library is the tree without them.
  for p in 99_nss 90_gnutls; do
    patch -R -p1 -s <"debian/patches/$p.patch"
  done
  # HTTP/2 from the static nghttp2 above (its header needs NGHTTP2_STATICLIB to declare
  # the functions without DLL imports).
  quiet "$work/curl.log" cmake -S . -B build -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  quiet "$work/curl.log" cmake --build build -j"$jobs"
  quiet "$work/curl.log" cmake --install build
)

cat >"$prefix/VERSIONS" <<V
openssl $openssl_ver
curl $curl_ver
nghttp2 $nghttp2_ver
toolchain $($cc --version | head -1)
V
touch "$prefix/.complete"
stage_json "$prefix"
log "built in $((SECONDS - start)) s"
echo "$prefix"

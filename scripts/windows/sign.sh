#!/usr/bin/env bash
# Signs Windows files (executables, MSI packages) with Authenticode, in place:
#   scripts/windows/sign.sh FILE...
# The key and its certificate chain come from a PKCS #12 file; its password is read from the
# environment and handed to osslsigncode on a pipe, never on a command line (where any user
# of the machine could read it from the process list).
#   ZORVEK_SIGN_PKCS12          the PKCS #12 file (required)
#   ZORVEK_SIGN_PASSWORD        its password (required; may be empty for an unprotected file)
#   ZORVEK_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server (optional; without one the
#                               signature stops validating when the certificate expires)
#   ZORVEK_SIGN_NAME            the description shown by Windows (default "Zorvek Agent Setup")
#   ZORVEK_SIGN_INFO_URL        the publisher's URL shown by Windows (optional)
set -euo pipefail

log() { echo "sign.sh: $*" >&2; }

(($# > 0)) || { log "usage: sign.sh FILE..."; exit 2; }
: "${ZORVEK_SIGN_PKCS12:?sign.sh: set ZORVEK_SIGN_PKCS12 to the PKCS #12 file}"
[[ -v ZORVEK_SIGN_PASSWORD ]] || { log "set ZORVEK_SIGN_PASSWORD (empty for none)"; exit 2; }
[[ -r $ZORVEK_SIGN_PKCS12 ]] || { log "cannot read $ZORVEK_SIGN_PKCS12"; exit 2; }
command -v osslsigncode >/dev/null || { log "osslsigncode missing: run scripts/windows/bootstrap-cross.sh"; exit 2; }

args=(sign -pkcs12 "$ZORVEK_SIGN_PKCS12" -readpass /dev/stdin -h sha256
  -n "${ZORVEK_SIGN_NAME:-Zorvek Agent Setup}")
[[ -n ${ZORVEK_SIGN_INFO_URL:-} ]] && args+=(-i "$ZORVEK_SIGN_INFO_URL")
[[ -n ${ZORVEK_SIGN_TIMESTAMP_URL:-} ]] && args+=(-ts "$ZORVEK_SIGN_TIMESTAMP_URL")

for file in "$@"; do
  [[ -f $file ]] || { log "no such file: $file"; exit 2; }
  # osslsigncode writes a new file (it refuses an existing one): a private folder beside the
  # original, so the result replaces it by a rename on the same file system.
  work=$(mktemp -d "$(dirname "$file")/.sign.XXXXXX")
  out="$work/$(basename "$file")"
  # printf is a shell builtin: the password reaches the pipe without an argument list.
  if ! printf '%s' "$ZORVEK_SIGN_PASSWORD" |
      osslsigncode "${args[@]}" -in "$file" -out "$out" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    rm -rf "$work"
    log "failed to sign $file"
    exit 1
  fi
  chmod --reference="$file" "$out"
  mv -f "$out" "$file"
  rm -rf "$work"
  log "signed $file"
done

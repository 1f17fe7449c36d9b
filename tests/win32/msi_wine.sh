#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec, around the test build's installer
# (loopback services, the test CA through SSL_CERT_FILE, the stand-ins first on the path),
# against the reference services running natively:
#   missing OTP -> stops early (1603), nothing installed;
#   refused OTP -> the installation fails and rolls back;
#   OTP given   -> a complete enrollment, the OTP in no log line;
#   uninstall   -> program directory and task gone, the data directory kept;
#   a newer package replaces the older one (major upgrade).
#   msi_wine.sh MSI STANDIN_BIN_DIR UPDATER_EXE REFSERVICES CODESIGN_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
msi=$1 standin_bin=$2 updater=$3 refservices=$4 codesign=$5
WINE_MACHINE_KEEP=${MSI_KEEP:-}
source "$(dirname "$0")/wine_machine.sh"
# Wine's task scheduler keeps its tasks in drive_c/windows/system32/tasks.
task="$drive/windows/system32/tasks/ZorvekVeverUMLUpdater"
# msiexec's status as Wine hands it to Linux: the low 8 bits of the Windows exit code.
msiexec() {  # msiexec LOG ARGS...  -> sets $status
  local log=$1
  shift
  status=0
  wine msiexec "$@" /qn /l*v "$(winpath "$log")" </dev/null >/dev/null 2>&1 || status=$?
}
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }

rm -rf "$data" "$program" "$task"
# A "Windows" folder made on the Linux side beside Wine's own "windows" (by a fixture) splits
# C:\Windows in two: the stand-ins would use one, Wine's schtasks the other.
if [[ -d $drive/Windows && ! $drive/Windows -ef $drive/windows ]]; then rm -rf "$drive/Windows"; fi

# The updater as the site serves it, signed by the test publisher.
osslsigncode sign -pkcs12 "$codesign/publisher.p12" -readpass "$codesign/p12-password" \
  -n zorvekagent-updater -in "$updater" -out "$tmp/zorvekagent-updater.exe" >/dev/null

otp=WINE-MSI-OTP-7f3a9c
start_services "$refservices" "$otp" "$tmp/zorvekagent-updater.exe" "$tmp/requests.log"
seed_machine "$drive/windows" 00-11-22-33-44-66 SN-WINE-MSI 6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
# What the installed setup program inherits from msiexec.
use_test_seams "$standin_bin"

# 1. No OTP: stopped before anything is installed or run.
msiexec "$tmp/no-otp.log" /i "$(winpath "$msi")"
check "no OTP: exit status 1603 (got $status, low 8 bits)" test "$status" -eq $((1603 & 255))
check "no OTP: the OTP check stopped the installation" \
  grep -q 'Action ended .*: RequireOtp\. Return value 0' "$tmp/no-otp.log"
check "no OTP: nothing installed" test ! -e "$program/zorvekagent-setup.exe"
check "no OTP: the setup program did not run" test ! -e "$data"

# 2. A refused OTP: the setup program fails, the installation fails and rolls back.
bad_otp=WINE-REFUSED-OTP-51d0
msiexec "$tmp/refused.log" /i "$(winpath "$msi")" "OTP=$bad_otp"
# Windows Installer ends a failed custom action with 1603; Wine 8's msiexec reports 1627.
check "refused OTP: installation failed (got $status: 1603 or Wine's 1627)" \
  bash -c "(( $status == (1603 & 255) || $status == (1627 & 255) ))"
check "refused OTP: the setup program ran and failed" \
  grep -q 'Action ended .*: InstallFinalize\. Return value 0' "$tmp/refused.log"
check "refused OTP: the enrollment service refused it" grep -q 'POST /agent/agent/' "$tmp/requests.log"
check "refused OTP: the package's file rolled back" test ! -e "$program/zorvekagent-setup.exe"
check "refused OTP: no machine state" test ! -e "$data/.machine_state"
# Wine's end-of-run property dump ignores MsiHiddenProperties (Windows masks the value); no
# other line may hold the OTP.
check "refused OTP: in no log line but Wine's property dump" \
  bash -c "! grep -F -- '$bad_otp' '$tmp/refused.log' | grep -v '^Property(S): OTP = '"

# 3. The installation.
msiexec "$tmp/install.log" /i "$(winpath "$msi")" "OTP=$otp"
check "install: exit status 0 (got $status)" test "$status" -eq 0
check "install: the enrollment action succeeded" \
  grep -q 'Action ended .*: InstallFinalize\. Return value 1' "$tmp/install.log"
check "install: zorvekagent-setup.exe in the program directory" test -s "$program/zorvekagent-setup.exe"
for f in .machine_state agent.csr agent.key agent.pem agent.ca; do
  check "install: C:/ProgramData/ZorvekAgent/$f written" test -s "$data/$f"
done
check "install: state enabled" grep -q '"Enabled":true' "$data/.machine_state"
check "install: updater downloaded byte for byte" \
  cmp -s "$tmp/zorvekagent-updater.exe" "$program/zorvekagent-updater.exe"
check "install: task definition written" test -s "$program/ZorvekVeverUMLUpdater"
check "install: task registered" test -s "$task"
check "install: the OTP is in no line of the verbose log" \
  bash -c "! grep -qF -- '$otp' '$tmp/install.log'"
check "install: ... the log is the verbose one" grep -q 'Action start .*: InstallFiles' "$tmp/install.log"

# 4. Uninstall: what the package and the setup program put in the program directory goes,
# the task goes, the data directory (identity, logs) stays.
code=$(product_code "$msi")
msiexec "$tmp/uninstall.log" /x "$(winpath "$msi")"
reg_has() { wine reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" >/dev/null 2>&1; }
reg_lacks() { ! reg_has "$1"; }
check "uninstall: exit status 0 (got $status)" test "$status" -eq 0
check "uninstall: the program directory is gone" test ! -e "$program"
check "uninstall: the task is deleted" test ! -e "$task"
check "uninstall: the product is no longer registered" reg_lacks "$code"
for f in .machine_state agent.key agent.pem; do
  check "uninstall: C:/ProgramData/ZorvekAgent/$f kept" test -s "$data/$f"
done
check "uninstall: the agent log kept" bash -c "ls '$data/log/'*.log >/dev/null 2>&1"

# 5. Installed again, then a newer package replaces it (major upgrade), then removed.
msiexec "$tmp/reinstall.log" /i "$(winpath "$msi")" "OTP=$otp"
check "reinstall: exit status 0 (got $status)" test "$status" -eq 0
newer="$tmp/zorvekagent-setup-99.0.0.msi"
msiextract -C "$tmp/x" "$msi" >/dev/null
"$root/scripts/windows/make-msi.sh" "$(find "$tmp/x" -name zorvekagent-setup.exe)" "$newer" 99.0.0 >/dev/null
new_code=$(product_code "$newer")
msiexec "$tmp/upgrade.log" /i "$(winpath "$newer")" "OTP=$otp"
check "upgrade: exit status 0 (got $status)" test "$status" -eq 0
check "upgrade: the older product was found" \
  grep -qF "Property(S): WIX_UPGRADE_DETECTED = $code" "$tmp/upgrade.log"
check "upgrade: the older product is no longer registered" reg_lacks "$code"
check "upgrade: the newer product is registered" reg_has "$new_code"
check "upgrade: the setup program ran again" \
  test "$(grep -c 'POST /agent/agent/ -> 201' "$tmp/requests.log")" -eq 3
check "upgrade: the update task is still there" test -s "$task"
check "upgrade: the OTP is in no line of the verbose log" \
  bash -c "! grep -qF -- '$otp' '$tmp/upgrade.log'"
check "upgrade: one zorvekagent-setup.exe, the newer package's" \
  cmp -s "$(find "$tmp/x" -name zorvekagent-setup.exe)" "$program/zorvekagent-setup.exe"
msiexec "$tmp/uninstall2.log" /x "$(winpath "$newer")"
check "uninstall after the upgrade: exit status 0 (got $status)" test "$status" -eq 0
check "uninstall after the upgrade: program directory and task gone" \
  test ! -e "$program" -a ! -e "$task"
check "uninstall after the upgrade: the machine state kept" test -s "$data/.machine_state"

if ((fail)) || [[ -n ${MSI_SHOW:-} ]]; then
  for l in no-otp refused install uninstall reinstall upgrade uninstall2; do
    echo "--- $l.log (tail)"; tail -n 30 "$tmp/$l.log" 2>/dev/null || true
  done
  echo "--- requests"; tail -n 20 "$tmp/requests.log"
  echo "--- program directory"; ls -la "$program" 2>&1 || true
fi
exit $fail

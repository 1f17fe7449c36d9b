#!/usr/bin/env bash
# The Windows Installer package as built by scripts/windows/make-msi.sh, read back with
# msitools: the OTP property hidden, the enrollment action deferred, as the system account,
# checked and with its target hidden, the early stop without OTP, the uninstall clean-up, the
# major upgrade, and the shipped executables byte for byte.
#   msi_tables.sh MSI SETUP_EXE VERSION [DOCTOR_EXE]
set -euo pipefail
msi=$1 setup_exe=$2 version=$3 doctor_exe=${4:-}
numeric=$(grep -oE '^[0-9]+\.[0-9]+\.[0-9]+' <<<"$version")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
table() { msiinfo export "$msi" "$1" | sed 's/\r$//' | tail -n +4; }
# The row of a table whose first column is KEY, as tab-separated fields.
row() { table "$1" | awk -F'\t' -v k="$2" '$1 == k'; }
field() { row "$1" "$2" | cut -f"$3"; }
seq_of() { field InstallExecuteSequence "$1" 3; }
cond_of() { field InstallExecuteSequence "$1" 2; }
has_bits() { (( ($1 & $2) == $2 )); }
lacks_bits() { (( ($1 & $2) == 0 )); }

check "file name carries the version" test "$(basename "$msi")" = "zorvekagent-setup-$version.msi"
check "64-bit package, English" bash -c "msiinfo suminfo '$msi' | grep -qx 'Template: x64;1033'"
check "per-machine installation" test "$(field Property ALLUSERS 2)" = 1
check "product version $numeric" test "$(field Property ProductVersion 2)" = "$numeric"
check "the fixed upgrade code" \
  test "$(field Property UpgradeCode 2)" = "{10EA7EED-6D79-4EFE-9040-9380562EAF01}"
check "OTP is a hidden property" \
  bash -c "[[ ';$(field Property MsiHiddenProperties 2);' == *';OTP;'* ]]"

# The enrollment: the installed zorvekagent-setup.exe (type 18) with the OTP.
type=$(field CustomAction Enroll 2)
check "enrollment runs the installed setup program" test "$((type & 63))" -eq 18
check "... deferred" has_bits "$type" 1024
check "... as the system account (no impersonation)" has_bits "$type" 2048
check "... with its target hidden from the log" has_bits "$type" 8192
check "... its exit status checked" lacks_bits "$type" 64
check "... asynchronously never" lacks_bits "$type" 128
check "... of the file SetupExe" test "$(field CustomAction Enroll 3)" = SetupExe
check "... with -uninteractive -otp \"[OTP]\"" \
  test "$(field CustomAction Enroll 4)" = '-uninteractive -otp "[OTP]"'
check "... on installation only" test "$(cond_of Enroll)" = "NOT Installed AND NOT REMOVE"
check "... after InstallFiles, before InstallFinalize" \
  test "$(seq_of InstallFiles)" -lt "$(seq_of Enroll)" -a "$(seq_of Enroll)" -lt "$(seq_of InstallFinalize)"
check "SetupExe is zorvekagent-setup.exe in the program directory" \
  test "$(field File SetupExe 3)|$(field Component SetupExe 3)|$(field Directory INSTALLDIR 3)" = \
  "zorvekagent-setup.exe|INSTALLDIR|ZorvekAgent"
check "... under the 64-bit Program Files" test "$(field Directory INSTALLDIR 2)" = ProgramFiles64Folder

# A missing OTP stops the installation before anything is costed or written.
check "missing OTP: an error message action (type 19)" test "$(field CustomAction RequireOtp 2)" = 19
check "... naming the OTP property" bash -c "[[ '$(field CustomAction RequireOtp 4)' == *'OTP property is required'* ]]"
check "... when installing without OTP" \
  test "$(cond_of RequireOtp)" = "NOT Installed AND NOT REMOVE AND NOT OTP"
check "... before CostInitialize" test "$(seq_of RequireOtp)" -lt "$(seq_of CostInitialize)"
check "OTP forgotten after InstallFinalize" \
  test "$(field CustomAction ForgetOtp 2)|$(field CustomAction ForgetOtp 3)" = "51|OTP" -a \
  "$(seq_of ForgetOtp)" -gt "$(seq_of InstallFinalize)"

# Uninstall: the task, the updater (and copies moved aside) and the task definition.
type=$(field CustomAction RemoveTask 2)
check "task removal: a System32 program (type 34), deferred, as the system account" \
  bash -c "(( ($type & 63) == 34 && ($type & 3072) == 3072 ))"
check "... ignoring a missing task" has_bits "$type" 64
check "... schtasks /Delete of the update task" \
  test "$(field CustomAction RemoveTask 4)" = '"[System64Folder]schtasks.exe" /Delete /TN "ZorvekVeverUMLUpdater" /F'
check "... in System64Folder" test "$(field Directory System64Folder 2)" = TARGETDIR
check "... on a full uninstall that is not an upgrade" \
  test "$(cond_of RemoveTask)" = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'
check "... between InstallInitialize and RemoveFiles" \
  test "$(seq_of InstallInitialize)" -lt "$(seq_of RemoveTask)" -a "$(seq_of RemoveTask)" -lt "$(seq_of RemoveFiles)"
removed=$(table RemoveFile | awk -F'\t' '$4 == "INSTALLDIR" && $5 == 2 {print $3}' | sort | tr '\n' '|')
check "uninstall removes the updater, its copies, the task definition and the folder" \
  test "$removed" = "|ZorvekVeverUMLUpdater|zorvekagent-updater.exe|zorvekagent-updater.exe.*|"
check "nothing under the data directory belongs to the package" \
  bash -c "! msiinfo export '$msi' Directory | grep -qi -e ProgramData -e CommonAppData"

# Major upgrade: older (and rebuilt same-version) packages are removed inside the transaction.
check "upgrade: older versions of this upgrade code up to this one, features migrated" \
  test "$(table Upgrade | awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" {print $1 "|" $2 "|" $3 "|" $5}')" = \
  "$(field Property UpgradeCode 2)||$numeric|513"
check "downgrade detected and refused" \
  bash -c "msiinfo export '$msi' LaunchCondition | grep -q '^NOT WIX_DOWNGRADE_DETECTED'"
check "older package removed after InstallInitialize" \
  test "$(seq_of InstallInitialize)" -lt "$(seq_of RemoveExistingProducts)" -a \
  "$(seq_of RemoveExistingProducts)" -lt "$(seq_of ProcessComponents)"

# The cabinet holds the given executable, byte for byte.
msiextract -C "$tmp/x" "$msi" >/dev/null
shipped=$(find "$tmp/x" -name zorvekagent-setup.exe | head -n 1)
check "the package ships the executable byte for byte" cmp -s "$setup_exe" "$shipped"
shipped_files=1
if [[ -n $doctor_exe ]]; then
  shipped=$(find "$tmp/x" -name zorvekagent-doctor.exe | head -n 1)
  check "... and the diagnostics tool byte for byte" cmp -s "$doctor_exe" "$shipped"
  check "... beside the setup program" \
    test "$(field File DoctorExe 3)|$(field Component DoctorExe 3)" = "zorvekagent-doctor.exe|INSTALLDIR"
  shipped_files=2
fi
check "... and nothing else" test "$(find "$tmp/x" -type f | wc -l)" -eq "$shipped_files"
exit $fail

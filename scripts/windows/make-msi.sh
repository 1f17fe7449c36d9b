#!/usr/bin/env bash
# Builds the Windows Installer package around a built zorvekagent-setup.exe:
#   scripts/windows/make-msi.sh SETUP_EXE OUT_MSI VERSION [DOCTOR_EXE]
# VERSION is the installer's version text (e.g. 1.15.6-quality.1); the package's version is
# its leading a.b.c. The same script makes the release package and the one the Wine tests
# install (around the test build's executable).
#
# wixl builds the tables from res/zorvekagent-setup.wxs; msibuild then adds what wixl 0.101
# does not express:
#   - the enrollment action's target hidden (msidbCustomActionTypeHideTarget), so the command
#     line with the OTP never reaches a verbose log;
#   - an early stop with a clear message when OTP is missing;
#   - OTP removed from the session once the deferred actions have run (after InstallFinalize),
#     so an end-of-run property dump cannot show it even where MsiHiddenProperties is not
#     honoured (Wine); a deferred action's target may be formatted only when it runs (Wine
#     does so), so it cannot go earlier;
#   - at uninstall: the scheduled task deleted, the updater (and any copy moved aside while it
#     ran) and the task definition removed from the program directory;
#   - the older package removed inside the installation's transaction (rolled back with it);
#   - a rebuilt package of the same version upgrading the installed one.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
(($# >= 3)) || { echo "usage: make-msi.sh SETUP_EXE OUT_MSI VERSION [DOCTOR_EXE]" >&2; exit 2; }
setup_exe=$1 out=$2 version=$3 doctor_exe=${4:-}

for tool in wixl msibuild msiinfo; do
  command -v "$tool" >/dev/null ||
    { echo "make-msi.sh: $tool missing: run scripts/windows/bootstrap-cross.sh" >&2; exit 2; }
done
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+) ]] ||
  { echo "make-msi.sh: version '$version' does not start with a.b.c" >&2; exit 2; }
numeric=${BASH_REMATCH[0]}
((BASH_REMATCH[1] < 256 && BASH_REMATCH[2] < 256 && BASH_REMATCH[3] < 65536)) ||
  { echo "make-msi.sh: version $numeric is beyond Windows Installer's 255.255.65535" >&2; exit 2; }

# wixl takes files relative to the current directory: a staging folder with the shipped names.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$setup_exe" "$stage/zorvekagent-setup.exe"
defines=(-D "Version=$numeric")
if [[ -n $doctor_exe ]]; then
  cp "$doctor_exe" "$stage/zorvekagent-doctor.exe"
  defines+=(-D Doctor=1)
fi

mkdir -p "$(dirname "$out")"
out=$(realpath "$out")
tmp="$out.tmp"
rm -f "$tmp"
# wixl prints GLib warnings for attributes it ignores; a real error still fails the build.
(cd "$stage" && wixl -a x64 "${defines[@]}" -o "$tmp" "$root/res/zorvekagent-setup.wxs") \
  2> >(grep -v -e '^$' -e 'GLib-GObject-WARNING' >&2)

# Custom action types (msidbCustomActionType*): 18 = program from an installed file,
# 34 = program in a directory, 19 = error message and stop, 51 = set a property;
# +64 ignore the exit status, +1024 deferred, +2048 as the system account, +8192 hide target.
enroll_type=$((18 + 1024 + 2048 + 8192))
remove_task_type=$((34 + 64 + 1024 + 2048))
q() { printf '%s' "$1"; }
upgrade_code=$(msiinfo export "$tmp" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')
msibuild "$tmp" \
  -q "UPDATE CustomAction SET Type = $enroll_type WHERE Action = 'Enroll'" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('RequireOtp', 19, '', 'The OTP property is required: msiexec /i $(basename "$out") OTP=<campaign OTP> /qn')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RequireOtp', 'NOT Installed AND NOT REMOVE AND NOT OTP', 110)" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('ForgetOtp', 51, 'OTP', '')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('ForgetOtp', '', 6610)" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('RemoveTask', $remove_task_type, 'System64Folder', $(q "'\"[System64Folder]schtasks.exe\" /Delete /TN \"ZorvekVeverUMLUpdater\" /F'"))" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RemoveTask', $(q "'REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE'"), 3490)" \
  -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('RemoveUpdater', 'SetupExe', 'zorvekagent-updater.exe', 'INSTALLDIR', 2)" \
  -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('RemoveUpdaterCopies', 'SetupExe', 'zorvekagent-updater.exe.*', 'INSTALLDIR', 2)" \
  -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('RemoveTaskDefinition', 'SetupExe', 'ZorvekVeverUMLUpdater', 'INSTALLDIR', 2)" \
  -q "UPDATE InstallExecuteSequence SET Sequence = 1510 WHERE Action = 'RemoveExistingProducts'" \
  -q "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '$numeric', $((1 + 512)), 'WIX_UPGRADE_DETECTED')"
mv -f "$tmp" "$out"
echo "make-msi.sh: $out"

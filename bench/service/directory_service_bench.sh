#!/usr/bin/env bash
# The directory benchmark of the agent service (qor_directory_service_bench), with nslcd beside
# it when run as root: installs nslcd, libnss-ldapd, libpam-ldapd and pamtester when they are
# missing (their services kept from starting), writes a PAM service of its own for pamtester
# (pam_ldap alone), and lets the benchmark write nslcd's configuration for its private slapd
# and run nslcd in the foreground. Every machine file that the packages or the benchmark change
# (/etc/nslcd.conf, /etc/nsswitch.conf, every file of /etc/pam.d) is backed up first and put
# back at the end, also when something fails or the run is interrupted. Not run in CI.
#   bench/service/directory_service_bench.sh BUILD-FOLDER [benchmark args...]
set -euo pipefail
build="$1"
shift
program="$build/bench/qor_directory_service_bench"
[ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  echo "directory_service_bench: not root, so without nslcd" >&2
  exec "$program" "$@"
fi

pam_service=qor-bench-ldap
backup="$(mktemp -d /tmp/qor-nslcd-backup-XXXXXX)"
machine_files=(/etc/nslcd.conf /etc/nsswitch.conf)
made_policy=""
made_run=""

save() {
  local f
  for f in "${machine_files[@]}"; do
    if [ -e "$f" ]; then cp -a "$f" "$backup/"; else touch "$backup/$(basename "$f").absent"; fi
  done
  cp -a /etc/pam.d "$backup/pam.d"
}

# File by file, so that /etc/pam.d is never missing while other programs read it: the saved
# files go back over the changed ones, and files that were not there before go.
restore() {
  local f name
  for f in "${machine_files[@]}"; do
    name="$(basename "$f")"
    if [ -e "$backup/$name.absent" ]; then rm -f "$f"; else cp -a "$backup/$name" "$f"; fi
  done
  for f in /etc/pam.d/*; do
    [ -e "$backup/pam.d/$(basename "$f")" ] || rm -f "$f"
  done
  cp -a "$backup/pam.d/." /etc/pam.d/
  [ -z "$made_policy" ] || rm -f /usr/sbin/policy-rc.d
  [ -z "$made_run" ] || rm -rf /run/nslcd
  rm -rf "$backup"
}

save
trap restore EXIT
trap 'exit 130' INT TERM

. "$(dirname "${BASH_SOURCE[0]}")/quiet_install.sh"
quiet_install directory_service_bench nslcd libnss-ldapd libpam-ldapd pamtester
if [ -S /run/nslcd/socket ] && pgrep -x nslcd >/dev/null; then
  echo "directory_service_bench: an nslcd runs already; it is left alone, so without nslcd" >&2
  "$program" "$@"
  exit
fi

# nslcd's socket folder, which its init script would make.
if [ ! -d /run/nslcd ]; then
  install -d -o nslcd -g nslcd -m 755 /run/nslcd
  made_run=1
fi
printf 'auth required pam_ldap.so\naccount required pam_permit.so\n' >"/etc/pam.d/$pam_service"
"$program" "$@" --nslcd /etc/nslcd.conf --pam-service "$pam_service"

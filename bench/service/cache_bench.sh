#!/usr/bin/env bash
# The directory cache's benchmark (qor_cache_bench), with SSSD beside it when run as root:
# installs sssd-ldap, libnss-sss, libpam-sss and pamtester when they are missing (their
# services kept from starting), writes a PAM service of its own for pamtester (pam_sss alone),
# and lets the benchmark write SSSD's configuration for its private slapd only and run sssd in
# the foreground, stopped by its process id. Every machine file that the packages or the
# benchmark change (/etc/sssd, /etc/nsswitch.conf, every file of /etc/pam.d, SSSD's caches in
# /var/lib/sss, which hold the benchmark user's cached credentials) is backed up first and put
# back at the end, also when something fails or the run is interrupted; an sssd that the run
# left is stopped by the pid it wrote. Not run in CI.
#   bench/service/cache_bench.sh BUILD-FOLDER [benchmark args...]
set -euo pipefail
build="$1"
shift
program="$build/bench/qor_cache_bench"
[ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  echo "cache_bench: not root, so without SSSD" >&2
  exec "$program" "$@"
fi

pam_service=qor-bench-sss
backup="$(mktemp -d /tmp/qor-sssd-backup-XXXXXX)"
machine_files=(/etc/nsswitch.conf)
# /etc/pam.d before the packages (their scripts change it), SSSD's own folders after them: what
# the packages put there stays, what the run writes (its configuration, cached users and their
# credentials) goes.
machine_folders=(/etc/pam.d)
sssd_folders=(/etc/sssd /var/lib/sss/db /var/lib/sss/mc)
saved_folders=()
sssd_pidfiles=(/run/sssd.pid /var/run/sssd.pid)
made_policy=""
ran_sssd=""

# A folder's backup is named by its path, slashes made dashes.
saved() { printf '%s/%s' "$backup" "$(printf '%s' "$1" | tr / -)"; }

save_files() {
  local f
  for f in "${machine_files[@]}"; do
    if [ -e "$f" ]; then cp -a "$f" "$backup/"; else touch "$backup/$(basename "$f").absent"; fi
  done
}

save_folders() {
  local f
  for f in "$@"; do
    if [ -d "$f" ]; then cp -a "$f" "$(saved "$f")"; else touch "$(saved "$f").absent"; fi
    saved_folders+=("$f")
  done
}

# An sssd of this run, found by the pid it wrote (none ran before: see below), SIGTERM and
# then SIGKILL; its children go with it.
stop_left_sssd() {
  local file pid i
  [ -n "$ran_sssd" ] || return 0
  for file in "${sssd_pidfiles[@]}"; do
    [ -s "$file" ] || continue
    pid="$(tr -dc 0-9 <"$file")"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# File by file, so that no folder is missing while other programs read it: the saved files go
# back over the changed ones, and files that were not there before go.
restore_folder() {
  local folder="$1" copy f
  copy="$(saved "$folder")"
  if [ -e "$copy.absent" ]; then rm -rf "$folder"; return; fi
  for f in "$folder"/* "$folder"/.[!.]*; do
    [ -e "$f" ] || continue
    [ -e "$copy/$(basename "$f")" ] || rm -rf "$f"
  done
  cp -a "$copy/." "$folder/"
}

restore() {
  local f name
  stop_left_sssd
  for f in "${machine_files[@]}"; do
    name="$(basename "$f")"
    if [ -e "$backup/$name.absent" ]; then rm -f "$f"; else cp -a "$backup/$name" "$f"; fi
  done
  for f in "${saved_folders[@]}"; do restore_folder "$f"; done
  [ -z "$made_policy" ] || rm -f /usr/sbin/policy-rc.d
  rm -rf "$backup"
}

if pgrep -x sssd >/dev/null; then
  echo "cache_bench: an sssd runs already; it is left alone, so without SSSD" >&2
  exec "$program" "$@"
fi

save_files
save_folders "${machine_folders[@]}"
trap restore EXIT
trap 'exit 130' INT TERM

. "$(dirname "${BASH_SOURCE[0]}")/quiet_install.sh"
quiet_install cache_bench sssd-ldap libnss-sss libpam-sss pamtester

save_folders "${sssd_folders[@]}"
install -d -m 711 /etc/sssd
printf 'auth required pam_sss.so\naccount required pam_permit.so\n' >"/etc/pam.d/$pam_service"
ran_sssd=1
"$program" "$@" --sssd /etc/sssd/sssd.conf --pam-service "$pam_service"

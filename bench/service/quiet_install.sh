# Sourced by the benchmarks that compare with other daemons: installs the packages named that
# are missing without letting their services start (the benchmark runs its own daemon with a
# configuration of its own). Sets made_policy=1 when it made /usr/sbin/policy-rc.d, which the
# caller's restore removes; the apt log goes to $backup/apt.log.
#   quiet_install NAME PACKAGE...
quiet_install() {
  local name="$1" p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "$name: installing ${missing[*]}" >&2
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    >"$backup/apt.log" 2>&1 || { cat "$backup/apt.log" >&2; exit 1; }
}

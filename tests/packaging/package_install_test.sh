#!/usr/bin/env bash
# The package on the machine and off it again: builds qor-agent, installs it with apt, runs
# qorauth --version, qorauth realms list and the service's /v1/health from the installed files
# only (a clean environment, no build folder on any path), purges it, and checks that nothing it
# installed or made is left and that /etc/pam.d and /etc/nsswitch.conf are as before.
# Needs root and apt; skips (exit 77) otherwise. Whatever fails, the trap purges the package,
# stops the service it started and puts back a PAM service file that was there before.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

skip() { echo "package install test skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "it installs a package on the machine and needs root"
command -v apt-get >/dev/null || skip "no apt-get on this machine"
if dpkg-query -W -f='${Status}' qor-agent 2>/dev/null | grep -q installed; then
  skip "qor-agent is installed already; the test would take it away"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qor-package-test.XXXXXX")"
service_pid=""
installed=no
cleanup() {
  set +e
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ "$installed" = yes ] && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qor-agent >/dev/null
  # The agent's folders that this run made and a failed purge left.
  for folder in /etc/qor-agent /var/lib/qor-agent /run/qor-agent; do
    grep -qxF "$folder" "$work/new-paths" 2>/dev/null && rm -rf "$folder"
  done
  # The build tree's PAM service (scripts/setup) that purge took as the package's conffile.
  [ -e "$work/pam.qor-agent" ] && [ ! -e /etc/pam.d/qor-agent ] &&
    cp -p "$work/pam.qor-agent" /etc/pam.d/qor-agent
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package install test: $*" >&2; exit 1; }

snapshot() { (cd /etc && find pam.d nsswitch.conf -printf '%p %m %u %g %s\n' | sort &&
  sha256sum nsswitch.conf pam.d/*) ; }
snapshot >"$work/etc.before"
[ -e /etc/pam.d/qor-agent ] && cp -p /etc/pam.d/qor-agent "$work/pam.qor-agent"

# What this test checks is the package's files and scripts, not a debug symbols package.
deb="$(QOR_DEB_BUILD_OPTIONS=noddebs "$here/scripts/package" "$work/deb" | tail -1)"
made=(/etc/qor-agent /var/lib/qor-agent /run/qor-agent)
# What the package holds and the folders it makes, less what the machine had before.
for path in $(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}') "${made[@]}"; do
  path="${path%/}"
  [ -n "$path" ] && { [ -e "$path" ] || [ -L "$path" ] || echo "$path"; }
done >"$work/new-paths"

# The build tree's PAM service (scripts/setup) has the package's text: dpkg takes it over as the
# conffile, and would take the package's if they differed, asking nobody.
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-confnew "$deb" >/dev/null ||
  fail "apt-get install $deb failed"

for folder in /etc/qor-agent /var/lib/qor-agent; do
  [ "$(stat -c '%a %U %G' "$folder")" = "700 root root" ] ||
    fail "$folder is $(stat -c '%a %U %G' "$folder"), not 700 root root"
done

# From the installed files only: no build folder, no library path, from the root folder.
installed_run() { (cd / && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"); }
package_version="$(dpkg-query -W -f='${Version}' qor-agent)"
version="$(installed_run qorauth --version)"
[[ "$version" == "qorauth $package_version"$'\n'* ]] ||
  fail "qorauth --version says '$version', the package is $package_version"
[ "$(installed_run qorauthd --version)" = "qorauthd $package_version" ] ||
  fail "qorauthd --version is not qorauthd $package_version"
plugins="$(installed_run qorauth --local plugins)"
grep -q "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/qor-agent/libQORAuthDirectory.so" \
  <<<"$plugins" || fail "the directory plug-in is not found in the plug-in folder: $plugins"
installed_run qorauth --local realms list | grep -q System || fail "qorauth realms list lacks System"

socket="$work/auth.sock"
# exec all the way down, so that $! is qorauthd itself and the kill below (or the trap's) stops
# it, not only the subshell around it.
(cd / && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root qorauthd --socket "$socket" \
  --no-watch) 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "qorauthd made no socket: $(cat "$work/service.log")"
health="$(curl -s --max-time 10 --unix-socket "$socket" -w ' %{http_code}' http://localhost/v1/health)"
[[ "$health" == *" 200" ]] || fail "/v1/health answered '$health'"
QOR_AGENT_SOCKET="$socket" installed_run qorauth realms list | grep -q System ||
  fail "qorauth realms list through the service lacks System"
kill "$service_pid"
wait "$service_pid" || true
service_pid=""
pgrep -f "qorauthd --socket $socket" >/dev/null && fail "qorauthd still runs after its kill"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qor-agent >/dev/null || fail "purge failed"
installed=no
left="$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done \
  <"$work/new-paths")" || true
[ -z "$left" ] || fail "purge left: $left"
[ -e "$work/pam.qor-agent" ] && cp -p "$work/pam.qor-agent" /etc/pam.d/qor-agent
snapshot >"$work/etc.after"
diff "$work/etc.before" "$work/etc.after" || fail "/etc/pam.d or /etc/nsswitch.conf changed"
echo "package install test: $(basename "$deb") installed, answered and purged without a trace"

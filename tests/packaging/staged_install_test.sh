#!/usr/bin/env bash
# cmake --install into a private root, as the package does: every file in its place, and the
# programs and libraries find the plug-in folder by their RUNPATH, not by the build tree. The
# folders are the build's own (its install prefix is compiled into the RUNPATH).
#   staged_install_test.sh BUILD BINDIR SBINDIR SYSCONFDIR DATAROOTDIR PLUGIN-FOLDER
set -euo pipefail
build=$1 bin=$2 sbin=$3 etc=$4 share=$5 plugins=$6
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" >/dev/null
failed=0
for file in $bin/qorauth $sbin/qorauthd $etc/pam.d/qor-agent \
    $plugins/libQORAuthEngineLocal.so $plugins/libQORAuthDirectory.so \
    $plugins/qorauth-local $plugins/libqorframework.so \
    $share/man/man1/qorauth.1 $share/man/man8/qorauthd.8 \
    $share/bash-completion/completions/qorauth $share/bash-completion/completions/qorauthd \
    $share/doc/qor-agent/README.md; do
  if [ ! -e "$root$file" ]; then echo "the install lacks $file" >&2; failed=1; fi
done
for elf in $bin/qorauth $sbin/qorauthd $plugins/libQORAuthEngineLocal.so \
    $plugins/libQORAuthDirectory.so $plugins/qorauth-local; do
  # qorauth is a static program (loads nothing, so it has no search path) but in the sanitizer
  # and fuzz builds.
  if [ "$elf" = "$bin/qorauth" ] && ! readelf -d "$root$elf" | grep -q '(NEEDED)'; then
    continue
  fi
  runpath=$(readelf -d "$root$elf" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  if [ "$runpath" != "$plugins" ]; then
    echo "$elf has RUNPATH '$runpath', not $plugins" >&2
    failed=1
  fi
done
exit "$failed"

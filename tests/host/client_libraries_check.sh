#!/usr/bin/env bash
# qorauth as the service's client loads libc alone: its start is most of a client's time, and
# each further library it names costs the loader more than the round trip.
#   client_libraries_check.sh READELF QORAUTH
set -euo pipefail
readelf=$1 qorauth=$2
needed="$("$readelf" -d "$qorauth" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)"
others="$(grep -v -x -e 'libc\.so\.[0-9]*' -e 'ld-linux[-a-z0-9_]*\.so\.[0-9]*' <<<"$needed" || true)"
if [ -n "$others" ]; then
  echo "qorauth needs more than libc:" $others >&2
  exit 1
fi
grep -q -x 'libc\.so\.[0-9]*' <<<"$needed" || { echo "qorauth names no libc: $needed" >&2; exit 1; }

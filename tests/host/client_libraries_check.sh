#!/usr/bin/env bash
# qorauth as the service's client is one static program that loads nothing: its start is most
# of a client's time, and any library it names costs the loader more than the round trip.
#   client_libraries_check.sh READELF QORAUTH
set -euo pipefail
readelf=$1 qorauth=$2
if "$readelf" -l "$qorauth" | grep -q 'INTERP'; then
  echo "qorauth asks for a program loader:" \
    "$("$readelf" -l "$qorauth" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')" >&2
  exit 1
fi
needed="$("$readelf" -d "$qorauth" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
if [ -n "$needed" ]; then
  echo "qorauth needs shared libraries: $needed" >&2
  exit 1
fi

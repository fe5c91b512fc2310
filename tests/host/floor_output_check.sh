#!/bin/sh
# The floor of the listing benchmarks prints what qorauth prints, byte for byte.
#   floor_output_check.sh QORAUTH MINIMAL_READER
set -eu
qorauth=$1 reader=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
status=0
for mode in "--json users" "--json groups" "users" "groups"; do
  # shellcheck disable=SC2086
  "$qorauth" --config "$folder/agent.xml" $mode --all-attrs >"$folder/qorauth.out"
  # shellcheck disable=SC2086
  "$reader" $mode >"$folder/reader.out"
  if cmp "$folder/qorauth.out" "$folder/reader.out"; then
    echo "same: $mode"
  else
    echo "differ: $mode"
    status=1
  fi
done
exit $status

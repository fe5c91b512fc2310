#!/usr/bin/env bash
# The generated completion, asked as bash asks it: commands, sub-commands, options, and the realm
# ids of `qorauth --json realms list` for --realm and realms set/del, from a private configuration.
set -euo pipefail
completion=$1
export PATH="$2:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QOR_AGENT_CONFIG="$work/agent.xml" QOR_AGENT_SOCKET="$work/none.sock"
qorauth realms list >/dev/null 2>&1
# Completion runs in an interactive shell, where a failed command ends nothing.
set +eu
# shellcheck disable=SC1090
source "$completion"

offers() {  # offers "LINE" WORD...: completing the last word of LINE offers every WORD
  local line=$1 want
  shift
  read -r -a COMP_WORDS <<<"$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  "_${COMP_WORDS[0]}"
  local offered
  for want in "$@"; do
    # Looked up in the shell: `printf | grep -q` under pipefail fails when grep's early exit
    # cuts printf off with SIGPIPE.
    offered=$'\n'"$(printf '%s\n' "${COMPREPLY[@]}")"$'\n'
    if [[ "$offered" != *$'\n'"$want"$'\n'* ]]; then
      echo "completing '$line' offers no '$want'; it offers: ${COMPREPLY[*]}" >&2
      failed=1
    fi
  done
}
failed=0
system_id=00000000-0000-0000-0000-000000000010
offers "qorauth " authenticate realms user group --json --local --version
offers "qorauth re" realms
offers "qorauth --json realms " list add set del
offers "qorauth cache " list flush
offers "qorauth realms add --" --name --directory --number --login --password-stdin
offers "qorauth --config $work/agent.xml group " add-member del-member
offers "qorauth users --realm " system sql "$system_id"
offers "qorauth realms del " "$system_id"
offers "qorauth user edit --" --new-name --add-value --del-value
offers "qorauthd --" --socket --max-workers --no-watch --version --audit-file --lock-failures
offers "qorauth fail" faillock
offers "qorauth faillock --" --reset --realm
exit "$failed"

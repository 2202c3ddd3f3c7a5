#!/usr/bin/env bash
# The setup script's choice of language-server release per Node.js version.
set -uo pipefail
source "$(dirname "$0")/node.sh"

failures=0
# node --version | pinned | expected release, or "fail"
cases=(
  "v20.20.2 5.3.0 5.3.0"
  "v22.1.0  5.3.0 5.3.0"
  "v100.0.0 5.3.0 5.3.0"
  "v18.19.0 5.3.0 4.4.1"
  "v19.9.0  5.3.0 4.4.1"
  "v17.9.1  5.3.0 fail"
  "v12.22.9 5.3.0 fail"
  "18.19.0  5.3.0 4.4.1"
  "v018.1.0 5.3.0 4.4.1"
  "nodejs   5.3.0 fail"
  "v20      5.3.0 fail"
  "\"\"     5.3.0 fail"
)
for c in "${cases[@]}"; do
  read -r version pinned want <<<"$c"
  [[ $version == '""' ]] && version=""
  if got=$(language_server_for_node "$version" "$pinned" 2>/tmp/node_test.$$); then
    :
  else
    got=fail
    if [[ ! -s /tmp/node_test.$$ ]]; then
      echo "FAIL: \"$version\": failed without saying why"
      failures=$((failures + 1))
    fi
  fi
  if [[ $got != "$want" ]]; then
    echo "FAIL: node \"$version\", pinned $pinned: got $got, want $want"
    failures=$((failures + 1))
  fi
done
rm -f /tmp/node_test.$$
((failures == 0)) && echo ok
exit $((failures > 0))

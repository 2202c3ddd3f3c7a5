# Which typescript-language-server release runs on the Node.js found: sourced
# by scripts/setup and by its test (scripts/lib/node_test.sh). Functions only;
# nothing runs on sourcing.

# The newest typescript-language-server release that still runs on Node.js 18
# (5.0.0 and later need Node.js 20).
readonly QF_LSP_FOR_NODE18=4.4.1

# node_major VERSION: the major number of a "node --version" text such as
# "v18.19.0"; fails on anything else.
node_major() {
  local v=${1#v}
  [[ $v =~ ^([0-9]+)\.[0-9]+\.[0-9]+ ]] || return 1
  echo "$((10#${BASH_REMATCH[1]}))"
}

# language_server_for_node NODE_VERSION PINNED: prints the release to install
# for that Node.js: the pinned one from Node.js 20 on, the last 4.x release
# on Node.js 18 and 19. Fails with the reason on standard error when no
# release runs on it (older than 18, or a version text it can't read).
language_server_for_node() {
  local version=$1 pinned=$2 major
  if ! major=$(node_major "$version"); then
    echo "cannot read the Node.js version \"$version\"" >&2
    return 1
  fi
  if ((major >= 20)); then
    echo "$pinned"
  elif ((major >= 18)); then
    echo "$QF_LSP_FOR_NODE18"
  else
    echo "Node.js $version is too old: typescript-language-server needs Node.js 18 or newer" \
      "(20 or newer for the pinned $pinned)" >&2
    return 1
  fi
}

#!/usr/bin/env bash
# Fails when a file includes a folder it must not (docs/architecture.md): base/ includes only
# base/, the stream layer never includes the host kit, the host kit's services never include its
# server, and no library includes the application.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
# offending FILES... PATTERN MESSAGE: every include of PATTERN in the files is a violation.
offending() {
  local message=$1 pattern=$2
  shift 2
  local found
  found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)" "$@" 2>/dev/null)
  if [ -n "$found" ]; then
    echo "check-includes: $message" >&2
    echo "$found" >&2
    status=1
  fi
}

stream_base=(HalvornStream/src/base HalvornStream/include/HalvornStream/base)
offending "base/ includes another folder of ours" \
  'HalvornStream/([^b]|b[^a])|HalvornHostKit/|Halvorn/|(wire|security|transfer|net|media|client)/' "${stream_base[@]}"
offending "the stream layer includes the host kit" 'HalvornHostKit/' \
  HalvornStream
hostkit_services=()
for folder in capture encode input desktop internet; do
  for tree in HalvornHostKit/src HalvornHostKit/include/HalvornHostKit; do
    [ -d "$tree/$folder" ] && hostkit_services+=("$tree/$folder")
  done
done
[ ${#hostkit_services[@]} -gt 0 ] &&
  offending "a host-kit service includes the server" 'HalvornHostKit/server/|server/' "${hostkit_services[@]}"
# The virtual screens implement the host kit's interface; the kit never reaches into them,
# and they never reach into the server.
[ -d HalvornHostKit ] && offending "the host kit includes the virtual screens" 'HalvornVirtualScreen/' HalvornHostKit
[ -d HalvornVirtualScreen ] &&
  offending "the virtual screens include the host server" 'HalvornHostKit/server/' HalvornVirtualScreen
libraries=()
for library in HalvornStream HalvornHostKit HalvornVirtualScreen HalvornUpdater; do
  [ -d "$library" ] && libraries+=("$library")
done
offending "a library includes the application" 'Halvorn/' "${libraries[@]}"

[ $status -eq 0 ] && echo "check-includes: every include keeps to its folder's rules"
exit $status

#!/usr/bin/env bash
# The include graph of the source tree, folder by folder, and the rules that keep its shape.
#
#   tools/layering/include_graph.sh [SOURCE_DIR]          prints "from -> to (n includes)"
#   tools/layering/include_graph.sh --check [SOURCE_DIR]  fails on an include the rules forbid
#
# The daemon's folders form a tree: packet/ at the root; settings/, debuglog/ and health/ beside
# it; voice/ (conversion and the two links) in the middle; device/ (serial side) and host/ (UDP
# side) on it and never on each other; startup/ on top, the one place that knows them all.
# Tests and tools may include anything.
set -euo pipefail

check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root"

# Folder -> the folders of the daemon it may include (besides itself).
declare -A allowed=(
  [packet]=""
  [settings]="packet"
  [debuglog]="packet settings"
  [health]="packet settings debuglog"
  [voice]="packet settings debuglog health"
  [device]="packet settings debuglog health voice"
  [host]="packet settings debuglog health voice"
  [startup]="packet settings debuglog health voice device host"
)
daemon_folders="${!allowed[*]}"

# Every quoted project include of the daemon's own sources, as "from to" folder pairs. Test
# sources (*_test.cpp) sit beside the code but are not part of the daemon.
edges() {
  for from in $daemon_folders; do
    [[ -d "$from" ]] || continue
    find "$from" -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) ! -name '*_test.cpp' -print0 |
      xargs -0 -r grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' |
      sed -E 's/.*"([a-z_]+)\/.*/\1/' | sed "s/^/$from /"
  done
}

if [[ $check == 0 ]]; then
  edges | grep -vE '^([a-z_]+) \1$' | sort | uniq -c | awk '{printf "%-9s -> %-9s (%d includes)\n", $2, $3, $1}'
  exit 0
fi

bad=0
while read -r from to; do
  [[ "$from" == "$to" ]] && continue
  if [[ " ${allowed[$from]} " != *" $to "* ]]; then
    # The file that does it, for the message.
    where=$(find "$from" -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) ! -name '*_test.cpp' -print0 |
            xargs -0 grep -lE "#[[:space:]]*include[[:space:]]+\"$to/" | tr '\n' ' ')
    echo "layering: $from/ may not include $to/ (in: $where)" >&2
    bad=1
  fi
done < <(edges | sort -u)
if [[ $bad == 0 ]]; then echo "layering: every include follows the tree"; fi
exit $bad

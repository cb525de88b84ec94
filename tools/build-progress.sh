#!/usr/bin/env bash
# build-progress.sh LOG: make run's view of the build. Reads the build's output on standard
# input, keeps all of it in LOG, and shows its progress: on a terminal one line, rewritten as
# each step starts ("[ 45%] Building CXX object ..."); elsewhere each such line as it comes.
# The lines that are not steps (commands, warnings) are left to LOG.
set -euo pipefail

log=${1:?log file}
: >"$log"
if [ -t 1 ]; then
  width=$(tput cols 2>/dev/null || echo 80)
  shown=""
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ $line == "["*"%]"* ]]; then
      shown=${line:0:$((width - 1))}
      printf '\r\033[K%s' "$shown"
    fi
  done
  [ -n "$shown" ] && printf '\r\033[K'
else
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ $line == "["*"%]"* ]]; then printf '%s\n' "$line"; fi
  done
fi
exit 0

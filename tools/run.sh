#!/usr/bin/env bash
# make run: the daemon on its built-in default, or on the configuration the user names.
#
#   tools/run.sh BUILD_DIR            starts the chip simulator on a pseudo-terminal, writes a
#                                     configuration for it to BUILD_DIR/run/config.ini (ports
#                                     2460-2462, debug log in BUILD_DIR/run/) and runs the daemon
#                                     in the foreground. Ctrl-C ends both.
#   tools/run.sh BUILD_DIR CONFIG     runs the daemon on CONFIG (a real chip).
set -euo pipefail

build=${1:?build directory}
config=${2:-}

if [ -n "$config" ]; then
  exec "$build/duskvale" -config "$config"
fi

rundir="$build/run"
mkdir -p "$rundir"
link="$rundir/chip"

"$build/duskvale-chipsim" --link "$link" >"$rundir/chipsim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT INT TERM

for _ in $(seq 50); do
  [ -e "$link" ] && break
  sleep 0.1
done
if [ ! -e "$link" ]; then
  echo "The chip simulator did not start:" >&2
  cat "$rundir/chipsim.out" >&2
  exit 1
fi

cat >"$rundir/config.ini" <<CONF
# Written by make run: the daemon talks to the chip simulator on a pseudo-terminal.
[LOG]
debug = 1
logfile = $(realpath "$rundir")/Duskvale.log

[SERIAL]
comport = $(cd "$rundir" && pwd)/chip

[DUSKVALE]
udpport1 = 2460
udpport2 = 2461
udpport3 = 2462
CONF

echo "Chip simulator on $(realpath "$link"); configuration in $rundir/config.ini;" \
     "debug log in $rundir/Duskvale.log. Hosts: UDP ports 2460, 2461, 2462. Ctrl-C ends."
"$build/duskvale" -config "$rundir/config.ini" &
daemon=$!
trap 'kill "$daemon" "$sim" 2>/dev/null || true; wait 2>/dev/null || true' EXIT INT TERM
wait "$daemon"

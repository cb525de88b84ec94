#!/usr/bin/env bash
# make run: the daemon in front of the chip simulator, or on the configuration the user names.
#
#   tools/run.sh BUILD_DIR            starts the chip simulator on a pseudo-terminal, writes a
#                                     configuration for it to RUN_DIR/config.ini (the first three
#                                     free UDP ports from 2460 on, debug log in RUN_DIR) and runs
#                                     the daemon in the foreground.
#   tools/run.sh BUILD_DIR CONFIG     runs the daemon on CONFIG. Its serial device decides:
#                                     - SERIAL.comport empty (as in the packaged sample): the
#                                       simulator, and CONFIG with its comport pointed at it
#                                       (a copy, RUN_DIR/config.ini: a comport line appended,
#                                       which wins, as the last one does);
#                                     - the simulator's link, RUN_DIR/chip: the simulator
#                                       there, and CONFIG as it is;
#                                     - any other device (a real chip): CONFIG as it is, and no
#                                       simulator.
#                                     Its ports are its own: a port another program holds is
#                                     said by the daemon, which serves the other channels.
#
# RUN_DIR is BUILD_DIR/run unless the environment names another; RUN_PORTS (FIRST-LAST, by
# default 2460-2559) the ports to look for free ones in. Ctrl-C (SIGINT), or SIGTERM,
# ends the daemon and the simulator, and the script with status 0; any other end of the
# daemon ends the simulator, and the script with the daemon's status.
set -euo pipefail

build=${1:?build directory}
config=${2:-}
rundir=${RUN_DIR:-$build/run}
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)
link="$rundir/chip"

# The first port of three in a row that no UDP socket of this machine holds, from 2460 on,
# as /proc/net/udp and udp6 list them (any address, IPv4 and IPv6); 1 when there are none.
range=${RUN_PORTS:-2460-2559}
kFirstPort=${range%-*}
kLastPort=${range#*-}
free_ports() {
  local taken=" " p address sockets
  sockets=$(tail -q -n +2 /proc/net/udp /proc/net/udp6 2>/dev/null || true)
  while read -r _ address _; do
    [ -n "$address" ] && taken+="$((16#${address##*:})) "
  done <<<"$sockets"
  for ((p = kFirstPort; p + 2 <= kLastPort; p++)); do
    if [[ $taken != *" $p "* && $taken != *" $((p + 1)) "* && $taken != *" $((p + 2)) "* ]]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# The serial device CONFIG names, as the daemon reads it (-check prints it first, and fails
# for many a file that the daemon runs with).
comport_of() {
  { "$build/duskvale" -check "$1" 2>/dev/null || true; } | sed -n 's/^SERIAL\.comport = //p'
}

sim=""
daemon=""
# Ends what was started, the daemon first; `status` is the script's.
finish() {
  local status=$1
  trap - INT TERM EXIT
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null || true
  [ -n "$daemon" ] && wait "$daemon" 2>/dev/null || true
  [ -n "$sim" ] && kill -TERM "$sim" 2>/dev/null || true
  [ -n "$sim" ] && wait "$sim" 2>/dev/null || true
  exit "$status"
}
trap 'echo; echo "make run: ended"; finish 0' INT TERM
trap 'finish $?' EXIT

start_simulator() {
  "$build/duskvale-chipsim" --link "$link" >"$rundir/chipsim.out" 2>&1 &
  sim=$!
  for _ in $(seq 50); do
    [ -e "$link" ] && return 0
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  echo "make run: the chip simulator did not start:" >&2
  cat "$rundir/chipsim.out" >&2
  exit 1
}

if [ -z "$config" ]; then
  if ! first=$(free_ports); then
    echo "make run: no three free UDP ports in a row from $kFirstPort to $kLastPort;" \
      "ss -ulpn shows who holds them" >&2
    exit 1
  fi
  ports="$first, $((first + 1)), $((first + 2))"
  start_simulator
  config="$rundir/config.ini"
  cat >"$config" <<CONF
# Written by make run: the daemon talks to the chip simulator on a pseudo-terminal.
[LOG]
debug = 1
logfile = $rundir/Duskvale.log

[SERIAL]
comport = $link

[DUSKVALE]
udpport1 = $first
udpport2 = $((first + 1))
udpport3 = $((first + 2))
CONF
  echo "Chip simulator on $(realpath "$link"); configuration in $config;" \
    "debug log in $rundir/Duskvale.log. Hosts: UDP ports $ports. Ctrl-C ends."
else
  if [ ! -r "$config" ]; then
    echo "make run: CONFIG=$config cannot be read" >&2
    exit 1
  fi
  device=$(comport_of "$config")
  if [ "$device" = "(empty)" ]; then
    start_simulator
    copy="$rundir/config.ini"
    { cat "$config"; printf '\n# Added by make run: the chip simulator.\n[SERIAL]\ncomport = %s\n' "$link"; } >"$copy"
    echo "$config names no serial device: the chip simulator on $(realpath "$link")," \
      "and $copy (your file, its comport pointed at the simulator). Ctrl-C ends."
    config=$copy
  elif [ -n "$device" ] && [ "$(realpath -m -- "$device")" = "$link" ]; then
    start_simulator
    echo "$config names the chip simulator's link: the simulator on $(realpath "$link"). Ctrl-C ends."
  else
    echo "$config names ${device:-no readable serial device}: the daemon on it, no simulator. Ctrl-C ends."
  fi
fi

# In the background, so that this script hears Ctrl-C at once and ends both programs.
"$build/duskvale" -config "$config" &
daemon=$!
set +e
wait "$daemon"
status=$?
set -e
daemon=""
finish "$status"

#!/usr/bin/env bash
# --parallel against one terminal alone (not part of CI): the real brimload
# through the test stand-ins to kt7r-sim --usb-bus at 1 ms per report, a
# 1 MiB random firmware. Wall time of the whole run (listing included) for one
# terminal with -USB and for N terminals with --parallel, their ratio (goal:
# at most 1.15), and brimload's CPU time (user + system) per terminal.
#
#   bench/parallel-usb.sh [TERMINALS [RUNS]]     (default 8 terminals, 3 runs; medians)
#
# PARALLEL_BUILD names the build tree (default build/release, built here).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
brimload_install time
BUILD=${PARALLEL_BUILD:-$BRIMLOAD_ROOT/build/release}
[ -n "${PARALLEL_BUILD:-}" ] || brimload_build "$BUILD" Release "" brimload kt7r-sim standin_hidapi standin_udev >/dev/null

TERMINALS=${1:-8}
RUNS=${2:-3}
work=$(mktemp -d /tmp/brimload-parallel.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((1 << 20)) /dev/urandom >"$work/fw.bin"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# one_run COUNT ARGS...: COUNT terminals on a fresh bus, brimload with ARGS;
# prints "wall user system" in seconds, after checking every terminal got the
# firmware whole.
one_run() {
  local count=$1
  shift
  local serials
  serials=$(seq -s, -f 'T%g' 1 "$count")
  rm -rf "$work/received" "$work/sim.log"
  mkdir -p "$work/received"
  "$BUILD/kt7r-sim" --usb-bus "$work/bus" --usb "$serials" --report-ms 1 --out "$work/received" --count "$count" \
    </dev/null >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/sim.log" && break; sleep 0.1; done
  echo | KT7R_SIM_BUS="$work/bus" LD_LIBRARY_PATH="$BUILD/tests/standin" \
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$BUILD/brimload" "$@" "$work/fw.bin" -USB >"$work/brimload.log" 2>&1 || {
    tail -c 400 "$work/brimload.log" >&2
    exit 1
  }
  wait "$sim_pid"
  sim_pid=
  local serial
  for serial in ${serials//,/ }; do
    cmp -s "$work/fw.bin" "$work/received/$serial.bin" || { echo "bench: $serial did not get the firmware whole" >&2; exit 1; }
  done
  cat "$work/time"
}

for _ in $(seq "$RUNS"); do one_run 1; done >"$work/alone"
for _ in $(seq "$RUNS"); do one_run "$TERMINALS" --parallel; done >"$work/parallel"

alone=$(awk '{ print $1 }' "$work/alone" | median)
parallel=$(awk '{ print $1 }' "$work/parallel" | median)
cpu_alone=$(awk '{ print $2 + $3 }' "$work/alone" | median)
cpu_parallel=$(awk '{ print ($2 + $3) / n }' n="$TERMINALS" "$work/parallel" | median)
echo "one terminal alone (-USB): wall $(awk '{ print $1 }' "$work/alone" | tr '\n' ' ')s; median $alone s; CPU $cpu_alone s"
echo "$TERMINALS terminals (--parallel): wall $(awk '{ print $1 }' "$work/parallel" | tr '\n' ' ')s; median $parallel s"
awk -v a="$alone" -v p="$parallel" 'BEGIN { printf "ratio %.3f (goal <= 1.15)\n", p / a }'
echo "brimload CPU per terminal: alone $cpu_alone s, in --parallel $cpu_parallel s (median)"

#!/usr/bin/env bash
# brimload --list with many terminals (not part of CI): the real brimload
# through the test stand-ins to kt7r-sim --usb-bus at 1 ms per report. Wall
# time of each run and their median, after checking that every terminal was
# listed (goal for 32 terminals: under 1 s).
#
#   bench/list-usb.sh [TERMINALS [RUNS]]     (default 32 terminals, 5 runs)
#
# BENCH_BUILD names the build tree (default build/release, built here).
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"

TERMINALS=${1:-32}
RUNS=${2:-5}

sim_start "$TERMINALS" --report-ms 1
for _ in $(seq "$RUNS"); do
  timed_brimload '%e' --list
  listed=$(grep -c '#T[0-9]' "$work/brimload.log" || true)
  [ "$listed" -eq "$TERMINALS" ] || {
    echo "bench: --list showed $listed of $TERMINALS terminals" >&2
    cat "$work/brimload.log" >&2
    exit 1
  }
done >"$work/walls"
sim_stop

echo "brimload --list, $TERMINALS terminals: wall $(tr '\n' ' ' <"$work/walls")s; median $(median <"$work/walls") s (goal < 1 s)"

#!/usr/bin/env bash
# --parallel against one terminal alone (not part of CI): the real brimload
# through the test stand-ins to kt7r-sim --usb-bus at 1 ms per report, a
# random firmware of SIZE bytes. Wall time of the whole run (listing included)
# for one terminal with -USB and for N terminals with --parallel, their ratio
# (goal: at most 1.15), and brimload's CPU time (user + system) per terminal.
#
#   bench/parallel-usb.sh [TERMINALS [RUNS [SIZE]]]
#
# Defaults: 8 terminals, 3 runs (medians), 1M; SIZE takes K and M suffixes
# (binary: 256K is 262144 bytes). BENCH_BUILD (or PARALLEL_BUILD) names the
# build tree (default build/release, built here).
BENCH_BUILD=${BENCH_BUILD:-${PARALLEL_BUILD:-}}
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"

TERMINALS=${1:-8}
RUNS=${2:-3}
SIZE=$(numfmt --from=iec "${3:-1M}")
head -c "$SIZE" /dev/urandom >"$work/fw.bin"

# one_run COUNT ARGS...: COUNT terminals on a fresh bus, brimload with ARGS;
# prints "wall user system" in seconds, after checking every terminal got the
# firmware whole.
one_run() {
  local count=$1
  shift
  sim_start "$count" --report-ms 1 --count "$count"
  timed_brimload '%e %U %S' "$@" "$work/fw.bin" -USB
  sim_wait
  check_received "$work/fw.bin" "$count"
}

for _ in $(seq "$RUNS"); do one_run 1; done >"$work/alone"
for _ in $(seq "$RUNS"); do one_run "$TERMINALS" --parallel; done >"$work/parallel"

alone=$(awk '{ print $1 }' "$work/alone" | median)
parallel=$(awk '{ print $1 }' "$work/parallel" | median)
cpu_alone=$(awk '{ print $2 + $3 }' "$work/alone" | median)
cpu_parallel=$(awk '{ print ($2 + $3) / n }' n="$TERMINALS" "$work/parallel" | median)
echo "firmware $SIZE bytes, $RUNS runs each"
echo "one terminal alone (-USB): wall $(awk '{ print $1 }' "$work/alone" | tr '\n' ' ')s; median $alone s; CPU $cpu_alone s"
echo "$TERMINALS terminals (--parallel): wall $(awk '{ print $1 }' "$work/parallel" | tr '\n' ' ')s; median $parallel s"
awk -v a="$alone" -v p="$parallel" -v n="$TERMINALS" \
  'BEGIN { printf "ratio %d terminals / one alone: %.3f (goal <= 1.15)\n", n, p / a }'
echo "brimload CPU per terminal: alone $cpu_alone s, in --parallel $cpu_parallel s (median)"

#!/usr/bin/env bash
# Peak memory of --parallel (not part of CI): the real brimload through the
# test stand-ins to kt7r-sim --usb-bus, unpaced (the size of the process does
# not depend on the pace), a random firmware of SIZE bytes. Peak resident
# size (GNU time's %M) of one terminal with -USB and of N terminals with
# --parallel, after checking every terminal got the firmware whole.
#
#   bench/rss-parallel.sh [TERMINALS [RUNS [SIZE]]]
#
# Defaults: 8 terminals, 3 runs (medians), 16M; SIZE takes K and M suffixes.
# BENCH_BUILD names the build tree (default build/release, built here).
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"

TERMINALS=${1:-8}
RUNS=${2:-3}
SIZE=$(numfmt --from=iec "${3:-16M}")
head -c "$SIZE" /dev/urandom >"$work/fw.bin"

# one_run COUNT ARGS...: prints "maxrss_kib wall" of brimload with ARGS
# upgrading COUNT terminals.
one_run() {
  local count=$1
  shift
  sim_start "$count" --report-ms 0 --count "$count"
  timed_brimload '%M %e' "$@" "$work/fw.bin" -USB
  sim_wait
  check_received "$work/fw.bin" "$count"
}

for _ in $(seq "$RUNS"); do one_run 1; done >"$work/alone"
for _ in $(seq "$RUNS"); do one_run "$TERMINALS" --parallel; done >"$work/parallel"

mib() { awk '{ printf "%.1f ", $1 / 1024 }'; }
alone=$(awk '{ print $1 }' "$work/alone" | median)
parallel=$(awk '{ print $1 }' "$work/parallel" | median)
echo "firmware $SIZE bytes, $RUNS runs each; peak resident size of brimload"
echo "one terminal alone (-USB): $(mib <"$work/alone")MiB; median $(echo "$alone" | mib)MiB"
echo "$TERMINALS terminals (--parallel): $(mib <"$work/parallel")MiB; median $(echo "$parallel" | mib)MiB"
if [ "$TERMINALS" -gt 1 ]; then
  awk -v a="$alone" -v p="$parallel" -v n="$TERMINALS" -v s="$SIZE" 'BEGIN {
    printf "per extra terminal: %.1f MiB (firmware %.1f MiB)\n", (p - a) / (n - 1) / 1024, s / 1048576 }'
fi

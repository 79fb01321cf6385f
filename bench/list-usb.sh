#!/usr/bin/env bash
# brimload --list against many simulated terminals (not part of CI): the real
# brimload through the test stand-ins to kt7r-sim --usb-bus. Wall time of the
# whole run, median over RUNS (goal for 32 terminals: under 1 s).
#
#   bench/list-usb.sh [TERMINALS [RUNS]]     (default 32 terminals, 5 runs)
#
# LIST_BUILD names the build tree (default build/release, built here).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
brimload_install time
BUILD=${LIST_BUILD:-$BRIMLOAD_ROOT/build/release}
[ -n "${LIST_BUILD:-}" ] || brimload_build "$BUILD" Release "" brimload kt7r-sim standin_hidapi standin_udev >/dev/null

TERMINALS=${1:-32}
RUNS=${2:-5}
work=$(mktemp -d /tmp/brimload-list.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

serials=$(seq -s, -f 'L%g' 1 "$TERMINALS")
"$BUILD/kt7r-sim" --usb-bus "$work/bus" --usb "$serials" </dev/null >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q ready "$work/sim.log" && break; sleep 0.1; done
grep -q ready "$work/sim.log" || { echo "bench: the simulated bus did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

for _ in $(seq "$RUNS"); do
  KT7R_SIM_BUS="$work/bus" LD_LIBRARY_PATH="$BUILD/tests/standin" \
    /usr/bin/time -f '%e' -o "$work/time" "$BUILD/brimload" --list >"$work/list.txt" 2>&1 || {
    tail -c 400 "$work/list.txt" >&2
    exit 1
  }
  listed=$(grep -c '#L' "$work/list.txt" || true)
  [ "$listed" -eq "$TERMINALS" ] || { echo "bench: $listed of $TERMINALS terminals listed" >&2; exit 1; }
  cat "$work/time"
done >"$work/times"

echo "--list of $TERMINALS terminals: wall $(tr '\n' ' ' <"$work/times")s; median $(median <"$work/times") s (goal < 1 s)"

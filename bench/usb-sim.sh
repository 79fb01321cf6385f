# Shared by the USB benchmarks: the real brimload through the test stand-ins of
# hidapi and libudev to kt7r-sim --usb-bus. Sourced, not run; sets BUILD (from
# BENCH_BUILD, else build/release, built here), work (a scratch folder removed
# at exit) and the functions below.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
brimload_install time
BUILD=${BENCH_BUILD:-$BRIMLOAD_ROOT/build/release}
[ -n "${BENCH_BUILD:-}" ] || brimload_build "$BUILD" Release "" brimload kt7r-sim standin_hidapi standin_udev >/dev/null

work=$(mktemp -d /tmp/brimload-bench-usb.XXXXXX)
sim_pid=
usb_bench_cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap usb_bench_cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# sim_serials COUNT: the serial numbers T1,...,TCOUNT.
sim_serials() { seq -s, -f 'T%g' 1 "$1"; }

# sim_start COUNT [KT7R_SIM_ARGS...]: COUNT terminals on a fresh bus at
# $work/bus, each firmware received whole going to $work/received/SERIAL.bin;
# returns once the simulator is ready.
sim_start() {
  local count=$1
  shift
  rm -rf "$work/received" "$work/sim.log"
  mkdir -p "$work/received"
  "$BUILD/kt7r-sim" --usb-bus "$work/bus" --usb "$(sim_serials "$count")" --out "$work/received" "$@" \
    </dev/null >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do grep -qs ready "$work/sim.log" && break; sleep 0.1; done
  grep -q ready "$work/sim.log" || { echo "bench: kt7r-sim not ready" >&2; cat "$work/sim.log" >&2; exit 1; }
}

# sim_wait: waits for a simulator started with --count to end.
sim_wait() {
  wait "$sim_pid"
  sim_pid=
}

# sim_stop: ends a simulator that serves until told.
sim_stop() {
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# timed_brimload FORMAT ARGS...: brimload with ARGS on the simulated bus under
# GNU time, whose FORMAT line it prints; shows brimload's last output and
# ends the benchmark when it fails.
timed_brimload() {
  local format=$1
  shift
  echo | KT7R_SIM_BUS="$work/bus" LD_LIBRARY_PATH="$BUILD/tests/standin" \
    /usr/bin/time -f "$format" -o "$work/time" "$BUILD/brimload" "$@" >"$work/brimload.log" 2>&1 || {
    tail -c 400 "$work/brimload.log" >&2
    exit 1
  }
  tail -n 1 "$work/time"
}

# check_received FILE COUNT: every one of the COUNT terminals got FILE whole.
check_received() {
  local serial
  for serial in $(sim_serials "$2" | tr , ' '); do
    cmp -s "$1" "$work/received/$serial.bin" || { echo "bench: $serial did not get the firmware whole" >&2; exit 1; }
  done
}

# sim_written COUNT: waits (at most 5 minutes) until kt7r-sim has written
# COUNT firmware files.
sim_written() {
  for _ in $(seq 6000); do
    [ "$(grep -c 'firmware written to' "$work/sim.log" || true)" -ge "$1" ] && return
    sleep 0.05
  done
}

# slowest_transfer: the longest firmware transfer kt7r-sim timed, in seconds.
slowest_transfer() {
  sed -n 's/.*firmware transfer \([0-9.]*\) ms.*/\1/p' "$work/sim.log" | sort -g | tail -n 1 | awk '{ print $1 / 1000 }'
}

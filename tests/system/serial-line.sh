#!/usr/bin/env bash
# run-all: on the host
# The serial line through a real UART: kt7r-sim plays the terminal here on a
# pseudo-terminal, paced at 115200 bit/s, which QEMU joins to the test
# machine's second UART (run-in-machine --serial); inside,
# tests/system/in-machine/serial-line.sh upgrades it with the installed
# "brimload FILE -COM2" through the kernel's 8250 driver (see there for what
# it checks). Here: the terminal received the firmware the machine sent, byte
# for byte, with no deviation of the host. Run by tests/system/run-all, or
# alone:
#
#   tests/system/serial-line.sh
#
# (BRIMLOAD_MACHINE_DEB, BRIMLOAD_MACHINE_SIM_BUILD as for run-in-machine;
# this side runs that build's kt7r-sim too.) Its last line counts both sides'
# checks: "N passed, M failed".
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
set +e
system="$BRIMLOAD_ROOT/tests/system"
sim=${BRIMLOAD_MACHINE_SIM_BUILD:-$BRIMLOAD_ROOT/build/release}/kt7r-sim

work=$(mktemp -d "${TMPDIR:-/tmp}/brimload-serial-line.XXXXXX") || exit 1
sim_pid=
machine_pid=
tail_pid=
cleanup() {
  [ -n "$tail_pid" ] && kill -TERM "$tail_pid" 2>/dev/null
  [ -n "$machine_pid" ] && kill -TERM "$machine_pid" 2>/dev/null && wait "$machine_pid"
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

source "$(dirname "${BASH_SOURCE[0]}")/checks.bash"

echo "== the terminal on this side: kt7r-sim --link, 115200 bit/s"
"$sim" --link "$work/line" --out "$work/received.bin" --count 1 --baud 115200 \
  </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
check "kt7r-sim is ready on its pseudo-terminal" wait_until 30 grep -q "kt7r-sim: ready" "$work/sim.out"

# In the background, so that a stop signal here ends the machine at once.
"$system/run-in-machine" --serial "$work/line" --logs "$work/machine" \
  "$system/in-machine/serial-line.sh" </dev/null >"$work/machine.out" 2>&1 &
machine_pid=$!
tail -n +1 -s 0.2 -f --pid="$machine_pid" "$work/machine.out" &
tail_pid=$!
wait "$machine_pid"
machine_status=$?
machine_pid=
wait "$tail_pid"
tail_pid=
check "the machine's script ends with status 0" test "$machine_status" -eq 0

echo "== what the terminal received"
ended() { ! kill -0 "$sim_pid" 2>/dev/null; }
check "kt7r-sim ends after its upgrade" wait_until 30 ended
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid"
sim_status=$?
sim_pid=
sed 's/^/note: kt7r-sim: /' "$work/sim.out" "$work/sim.err"
check "... with status 0: no deviation of the host" test "$sim_status" -eq 0
check "... its summary: the firmware received whole" grep -q "firmware 100000 of 100000 bytes.*firmware received whole" "$work/sim.out"
check "the firmware the machine sent arrived byte for byte" cmp "$work/machine/files/fw.bin" "$work/received.bin"

# The machine's checks and these.
counts=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/machine.out" | tail -n 1)
if [ -n "$counts" ]; then
  read -r machine_passed _ machine_failed _ <<<"$counts"
  passed=$((passed + machine_passed))
  failed=$((failed + machine_failed))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$machine_status" -eq 0 ]

#!/usr/bin/env bash
# End-to-end upgrades of the Linux terminal simulator by the Windows program
# under Wine: kt7r-sim serves a pseudo-terminal, Wine's COM3 leads to it, and
# brimload.exe upgrades it through \\.\COM3. Each run is compared with the
# Linux program's run of the same case: standard output byte for byte, the
# exit status, and what the terminal received.
#
# Usage: end-to-end.sh BRIMLOAD_EXE LINUX_BRIMLOAD KT7R_SIM
# WINEPREFIX must name a prepared prefix (its dosdevices folder is changed).
set -uo pipefail

exe=$(realpath "$1")
linux_brimload=$(realpath "$2")
sim=$(realpath "$3")
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/com3"
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# A firmware with every byte value, and a folder with the companion images.
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
firmware = bytes(range(256)) * 12 + bytes(range(255, -1, -1)) * 4 + b"\x00\xff\x1b\x02" * 7
open(os.path.join(work, "fw.bin"), "wb").write(firmware)
os.mkdir(os.path.join(work, "pkg"))
open(os.path.join(work, "pkg", "kernel.bin"), "wb").write(firmware[:2999])
open(os.path.join(work, "pkg", "System1.bin"), "wb").write(bytes((i * 7) & 0xFF for i in range(1001)))
open(os.path.join(work, "pkg", "System2.bin"), "wb").write(bytes((i * 13 + 5) & 0xFF for i in range(2050)))
PY

# start_sim NAME [SIM OPTIONS...]: a simulator for one upgrade on its own line.
start_sim() {
  local name=$1
  shift
  rm -f "$work/$name.received"
  "$sim" --link "$work/line" --out "$work/$name.received" --count 1 "$@" \
    >"$work/$name.sim.out" 2>"$work/$name.sim.err" &
  sim_pid=$!
  local n
  for n in $(seq 100); do
    [ -L "$work/line" ] && grep -q ready "$work/$name.sim.out" 2>/dev/null && break
    sleep 0.05
  done
}

stop_sim() {
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }
  sim_pid=
}

# The options both programs are given before FILE (none unless a case sets them).
brimload_options=()

# run_windows NAME FILE [SIM OPTIONS...]: brimload.exe FILE -COM3 against a
# fresh simulator; sets status and elapsed.
run_windows() {
  local name=$1 file=$2
  shift 2
  start_sim "$name.win" "$@"
  ln -sfn "$(readlink -f "$work/line")" "$WINEPREFIX/dosdevices/com3"
  local start=$SECONDS
  (cd "$work" && timeout 120 wine "$exe" "${brimload_options[@]}" "$file" -COM3 </dev/null >"$work/$name.win.out" 2>"$work/$name.win.err")
  status=$?
  elapsed=$((SECONDS - start))
  stop_sim
}

# run_linux NAME FILE [SIM OPTIONS...]: the Linux program on the same case.
run_linux() {
  local name=$1 file=$2
  shift 2
  start_sim "$name.linux" "$@"
  (cd "$work" && BRIMLOAD_COM3="$work/line" timeout 120 "$linux_brimload" "${brimload_options[@]}" "$file" -COM3 </dev/null \
    >"$work/$name.linux.out" 2>"$work/$name.linux.err")
  linux_status=$?
  stop_sim
}

same_output() { cmp -s "$work/$1.win.out" "$work/$1.linux.out"; }

# Upgrades that succeed: output, status and the bytes received as on Linux.
upgrade_case() {
  local name=$1 file=$2
  run_windows "$name" "$file"
  run_linux "$name" "$file"
  if [ "$status" -ne 0 ]; then
    fail "$name" "exit status $status; $(tail -c 300 "$work/$name.win.out" | tr '\n' '|') $(head -c 300 "$work/$name.win.err")"
  elif ! grep -q 'Success !!!' "$work/$name.win.out"; then
    fail "$name" "no success message"
  elif ! same_output "$name"; then
    fail "$name" "standard output differs from Linux's"
  elif ! cmp -s "$work/$name.win.received" "$work/$name.linux.received"; then
    fail "$name" "the terminal received other bytes than from the Linux program"
  else
    pass "$name"
  fi
}

upgrade_case plain-firmware fw.bin
if ! cmp -s "$work/fw.bin" "$work/plain-firmware.win.received"; then
  fail plain-firmware-byte-exact "the terminal did not receive the firmware byte for byte"
else
  pass plain-firmware-byte-exact
fi
upgrade_case package pkg/kernel.bin
# Given with the Windows separator: the same package, and none left behind.
run_windows package-backslash 'pkg\kernel.bin'
if [ "$status" -ne 0 ] || ! cmp -s "$work/package-backslash.win.received" "$work/package.linux.received"; then
  fail package-backslash "status $status, or the terminal received another package"
elif [ -n "$(ls -A "$work/pkg" | grep -v -e '^kernel.bin$' -e '^System[12].bin$')" ]; then
  fail package-backslash "left behind: $(ls "$work/pkg" | tr '\n' ' ')"
else
  pass package-backslash
fi

# --sha256: the package's digest (of what the Linux program sent), in upper
# case, upgrades as on Linux; the kernel file's own digest is refused as on
# Linux, status 2, before the port is opened: the terminal receives nothing
# and no package is left behind.
package_sha256=$(sha256sum "$work/package.linux.received" | cut -d' ' -f1)
brimload_options=(--sha256 "${package_sha256^^}")
run_windows pinned-package pkg/kernel.bin
run_linux pinned-package pkg/kernel.bin
if [ "$status" -ne 0 ] || ! same_output pinned-package ||
   ! cmp -s "$work/pinned-package.win.received" "$work/package.linux.received"; then
  fail pinned-package "status $status, another output than Linux's, or another package received"
else
  pass pinned-package
fi
brimload_options=(--sha256 "$(sha256sum "$work/pkg/kernel.bin" | cut -d' ' -f1)")
run_windows pinned-kernel-alone pkg/kernel.bin
run_linux pinned-kernel-alone pkg/kernel.bin
brimload_options=()
if [ "$status" -ne 2 ] || ! same_output pinned-kernel-alone ||
   ! grep -qx 'Firmware differs : pkg/kernel.bin' "$work/pinned-kernel-alone.win.out"; then
  fail pinned-kernel-alone "status $status: $(tr '\n' '|' <"$work/pinned-kernel-alone.win.out")"
elif ! grep -q "but --sha256 asks for $(sha256sum "$work/pkg/kernel.bin" | cut -d' ' -f1): not sent" \
     "$work/pinned-kernel-alone.win.err"; then
  fail pinned-kernel-alone "standard error names not both digests: $(tr '\n' '|' <"$work/pinned-kernel-alone.win.err")"
elif [ -e "$work/pinned-kernel-alone.win.received" ] || grep -q 'upgrade 1' "$work/pinned-kernel-alone.win.sim.out"; then
  fail pinned-kernel-alone "the terminal was sent the firmware"
elif [ -n "$(ls -A "$work/pkg" | grep -v -e '^kernel.bin$' -e '^System[12].bin$')" ]; then
  fail pinned-kernel-alone "left behind: $(ls "$work/pkg" | tr '\n' ' ')"
else
  pass pinned-kernel-alone
fi

# Failures: each ends in "Upgrade fail" with status 1 within a bounded time.
failure_case() {
  local name=$1 limit=$2
  shift 2
  run_windows "$name" fw.bin "$@"
  if [ "$status" -ne 1 ]; then
    fail "$name" "exit status $status, not 1"
  elif ! grep -q 'Failure !!! - Upgrade fail!!' "$work/$name.win.out"; then
    fail "$name" "no failure message: $(tail -c 200 "$work/$name.win.out" | tr '\n' '|')"
  elif [ "$elapsed" -gt "$limit" ]; then
    fail "$name" "took ${elapsed} s, more than ${limit} s"
  else
    pass "$name (${elapsed} s)"
  fi
}

failure_case refused-header 15 --refuse-header
failure_case silent-answers 40 --silent 2:5
failure_case hang-up 40 --hang-up-after 4

# Ctrl-C during a transfer (Wine turns SIGINT into the console's Ctrl-C
# event): the link is closed, the run ends at once with status 130.
start_sim interrupt.win --silent 2:5
ln -sfn "$(readlink -f "$work/line")" "$WINEPREFIX/dosdevices/com3"
start=$SECONDS
(cd "$work" && timeout 120 wine "$exe" fw.bin -COM3 </dev/null >"$work/interrupt.win.out" 2>"$work/interrupt.win.err"; \
  echo $? >"$work/interrupt.status") &
runner=$!
# Blocks 0 and 1 take well under 3 s; then the host waits for the silent
# terminal's answer, 3 s a try.
sleep 3
# The Windows process itself: its command line begins with the program.
program=$(pgrep -n -f "^$exe" || true)
[ -n "$program" ] && kill -INT "$program"
wait "$runner"
elapsed=$((SECONDS - start))
stop_sim
status=$(cat "$work/interrupt.status" 2>/dev/null || echo none)
if [ "$status" = 130 ] && grep -q 'interrupted by SIGINT' "$work/interrupt.win.err" && [ "$elapsed" -le 8 ]; then
  pass "interrupt (${elapsed} s)"
else
  fail interrupt "status $status after ${elapsed} s: $(tr '\n' '|' <"$work/interrupt.win.err")"
fi

# Ctrl-C typed at "Hit <Enter> to continue." on the console (Wine serves the
# controlling pseudo-terminal on standard input as the console, which the
# program reads): no Enter is counted; the run, over by then, ends with its own
# status (0: upgraded) and says nothing of an interruption, its output as the
# Linux program's up to the prompt, the package gone.
start_sim interrupt-at-enter.win
ln -sfn "$(readlink -f "$work/line")" "$WINEPREFIX/dosdevices/com3"
status=$(cd "$work" && timeout 120 python3 - "$exe" pkg/kernel.bin "$work/interrupt-at-enter.win" <<'PY'
import fcntl, os, pty, subprocess, sys, termios, time
exe, firmware, base = sys.argv[1:4]
master, slave = pty.openpty()
def controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
    program = subprocess.Popen(["wine", exe, firmware, "-COM3"], stdin=slave, stdout=out, stderr=err,
                               preexec_fn=controlling_terminal)
os.close(slave)
deadline = time.time() + 60
while time.time() < deadline and program.poll() is None:
    if b"Hit <Enter> to continue." in open(base + ".out", "rb").read():
        time.sleep(0.5)
        os.write(master, b"\x03")
        break
    time.sleep(0.1)
try:
    print(program.wait(timeout=30))
except subprocess.TimeoutExpired:
    program.kill()
    print("none")
PY
)
stop_sim
if [ "$status" = 0 ] && ! grep -q 'interrupted' "$work/interrupt-at-enter.win.err" &&
   cmp -s "$work/interrupt-at-enter.win.out" "$work/package.linux.out" &&
   [ -z "$(ls -A "$work/pkg" | grep -v -e '^kernel.bin$' -e '^System[12].bin$')" ]; then
  pass interrupt-at-enter
else
  fail interrupt-at-enter "status $status: $(tr '\n' '|' <"$work/interrupt-at-enter.win.err")"
fi

# A port that does not exist: named with the system's reason, status 1.
(cd "$work" && timeout 60 wine "$exe" fw.bin -COM201 </dev/null >"$work/no-port.out" 2>"$work/no-port.err")
status=$?
if [ "$status" -eq 1 ] && grep -q "Couldn't open Com201 Port." "$work/no-port.out" &&
   grep -qF 'cannot open serial port \\.\COM201: ' "$work/no-port.err"; then
  pass no-such-port
else
  fail no-such-port "status $status: $(cat "$work/no-port.out" "$work/no-port.err" | tr '\n' '|')"
fi

# USB through the system's device set-up calls: Wine has no terminal.
(cd "$work" && timeout 60 wine "$exe" fw.bin -USB </dev/null >"$work/usb.win.out" 2>"$work/usb.win.err")
status=$?
(cd "$work" && printf '\nStart to download file:fw.bin\nCompleted!!!\nHit <Enter> to continue.\n' >"$work/usb.expected")
if [ "$status" -eq 1 ] && cmp -s "$work/usb.win.out" "$work/usb.expected"; then
  pass usb-without-terminals
else
  fail usb-without-terminals "status $status: $(tr '\n' '|' <"$work/usb.win.out")"
fi

# The station's page from the Windows program: a station with no terminal
# (Wine has none) serves its state over Winsock; the Linux side reads it. A
# POST is refused; Ctrl-C ends the station and its page with it.
(cd "$work" && timeout 120 wine "$exe" --watch --serve 127.0.0.1:0 fw.bin -USB </dev/null \
  >"$work/page.win.out" 2>"$work/page.win.err"; echo $? >"$work/page.status") &
runner=$!
url=
for _ in $(seq 300); do
  url=$(grep -o 'station page: http://127\.0\.0\.1:[0-9]*/' "$work/page.win.err" 2>/dev/null | cut -d' ' -f3)
  [ -n "$url" ] && break
  sleep 0.1
done
state=$(curl -s --max-time 10 "${url}api/state" || true)
post=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X POST "${url}api/state" || true)
program=$(pgrep -n -f "^$exe" || true)
[ -n "$program" ] && kill -INT "$program"
wait "$runner"
status=$(cat "$work/page.status" 2>/dev/null || echo none)
after=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "${url}api/state" || true)
if [ -n "$url" ] && [ "$status" = 0 ] && [ "$post" = 405 ] && [ "$after" = 000 ] &&
   python3 - "$state" "$(sha256sum "$work/fw.bin" | cut -d' ' -f1)" <<'PY'
import json, sys
state = json.loads(sys.argv[1])
assert state["station"]["mode"] == "watch", state
assert state["firmware"]["name"] == "fw.bin" and state["firmware"]["sha256"] == sys.argv[2], state
assert state["slots"] == [] and state["running"] is True, state
PY
then
  pass station-page
else
  fail station-page "url '$url' status $status post $post after $after state '$state': $(tr '\n' '|' <"$work/page.win.err")"
fi

# The usage text and a rejected argument, byte for byte as on Linux.
for args in "" "fw.bin -LPT1"; do
  # shellcheck disable=SC2086
  (cd "$work" && timeout 60 wine "$exe" $args </dev/null >"$work/args.win.out" 2>/dev/null)
  win_status=$?
  # shellcheck disable=SC2086
  (cd "$work" && "$linux_brimload" $args </dev/null >"$work/args.linux.out" 2>/dev/null)
  linux_status=$?
  if [ "$win_status" -eq "$linux_status" ] && cmp -s "$work/args.win.out" "$work/args.linux.out"; then
    pass "arguments '${args}' (status $win_status)"
  else
    fail "arguments '${args}'" "status $win_status (Linux $linux_status) or output differs"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

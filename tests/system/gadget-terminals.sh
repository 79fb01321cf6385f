#!/bin/bash
# System test in the test machine: KT-7R terminals played by
# kt7r-sim --usb-gadget as USB HID gadgets of the machine's own kernel
# (dummy_hcd, configfs), upgraded by the installed brimload package through
# the kernel's usbhid and hidraw, udev's events and the udev rule's
# permissions, run as the station service's user (brimload), as a line PC
# runs it. Run it with
#
#   tests/system/run-in-machine tests/system/gadget-terminals.sh
#
# (BRIMLOAD_MACHINE_DEB: the package to test; BRIMLOAD_MACHINE_SIM_BUILD: the
# build folder whose kt7r-sim plays the terminals.) What it checks:
# - one-shot -USB upgrades every terminal, each firmware byte for byte at the
#   simulator, a refusing terminal named as such; -USB '#SERIAL' upgrades that
#   one alone; --list lists them all;
# - a --watch station upgrades a terminal plugged in while udev is still at
#   its node (a slow rule), names a terminal unplugged mid-transfer as such and
#   upgrades it once plugged in again, names a refusing one, records each, and
#   shows each terminal at the USB port the kernel gives it;
# - a silent terminal, a slow one (--report-ms) plugged in by the schedule,
#   and the simulator's own end after --count upgrades;
# - kt7r-sim takes down every gadget it made at its end (SIGTERM, SIGINT or
#   its count), and a killed run's at the next start.
# Each wait is bounded. The files of each step are left in $BRIMLOAD_MACHINE_OUT.
set -u

OUT=${BRIMLOAD_MACHINE_OUT:-/tmp/gadget-terminals.out}
SIM=${BRIMLOAD_MACHINE_SIM:?the machine runner sets BRIMLOAD_MACHINE_SIM}
DEB=${BRIMLOAD_MACHINE_DEB:?the machine runner sets BRIMLOAD_MACHINE_DEB}
WORK=/var/tmp/gadget-terminals
GADGETS=/sys/kernel/config/usb_gadget
mkdir -p "$OUT"
rm -rf "$WORK"
mkdir -p "$WORK/received"

failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: the command's success is the check's.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# wait_for FILE TEXT SECONDS: until the file holds the text (a fixed string).
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# count FILE TEXT: the lines of the file that hold the text.
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# As the station service runs: the package's system user, its group alone.
as_station() { setpriv --reuid=brimload --regid=brimload --init-groups -- "$@"; }

# ---- The simulator, its standard input a FIFO for plug and unplug commands.
sim_pid=
sim_log=
start_sim() {
  sim_log=$1
  shift
  rm -f "$WORK/sim.in"
  mkfifo "$WORK/sim.in"
  # Held open for writing here, so that the simulator's input never ends.
  exec 7<>"$WORK/sim.in"
  "$SIM" --usb-gadget --out "$WORK/received" "$@" <&7 >"$sim_log" 2>&1 &
  sim_pid=$!
  wait_for "$sim_log" "kt7r-sim: ready on " 60
}
sim_command() { echo "$1" >&7; }
# Ends the simulator with SIGTERM; its exit status.
stop_sim() {
  local i
  kill -TERM "$sim_pid" 2>/dev/null
  for ((i = 0; i < 300; i++)); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$sim_pid" 2>/dev/null
  wait "$sim_pid"
  local status=$?
  exec 7>&-
  sim_pid=
  return "$status"
}
# The node and port the simulator said a terminal was plugged in at, last.
node_of() { grep -o "kt7r-sim: $1: plugged in at [^ ]*" "$sim_log" | tail -n 1 | awk '{print $6}'; }
port_of() { grep -o "kt7r-sim: $1: plugged in at [^ ]* (usb [^,]*" "$sim_log" | tail -n 1 | sed 's/.*(usb //'; }
no_gadgets_left() {
  ! ls -d "$GADGETS"/kt7r-sim.* >/dev/null 2>&1 && ! ls /dev/hidg* >/dev/null 2>&1
}
cleanup() {
  [ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null
  [ -n "${station_pid:-}" ] && kill -KILL "$station_pid" 2>/dev/null
  rm -f /etc/udev/rules.d/60-slow-hidraw.rules
  # Files only: the share to the host takes no FIFO.
  rm -f "$WORK/sim.in"
  cp -r "$WORK/." "$OUT/" 2>/dev/null
}
trap cleanup EXIT

echo "== the package"
apt-get install -y -q "$DEB" >"$OUT/apt.log" 2>&1
check "the package installs" test "$(dpkg-query -W -f='${Status}' brimload)" = "install ok installed"
check "its udev rule is in place" test -f /usr/lib/udev/rules.d/70-kt7r.rules
check "its user is there" id brimload

echo "== udevd read the rule before its group existed"
# As when an event made udevd read the rule between the unpack and the
# making of the user: the group away, the rule read, the group back. The
# package's configuring must make udevd read the rule anew (the nodes'
# group is checked below).
groupmod -n brimload-away brimload
touch /usr/lib/udev/rules.d/70-kt7r.rules
udevadm control --reload-rules
udevadm trigger --action=change --subsystem-match=mem
udevadm settle --timeout=30
groupmod -n brimload brimload-away
check "the package configured again" /var/lib/dpkg/info/brimload.postinst configure

head -c 40000 /dev/urandom >"$WORK/fw.bin"
head -c 25000 /dev/urandom >"$WORK/fw2.bin"
chmod 0644 "$WORK/fw.bin" "$WORK/fw2.bin"
chmod 0755 "$WORK"

echo "== three terminals, one refusing; one-shot -USB, -USB '#A1' and --list as the station's user"
if ! start_sim "$WORK/sim1.out" --usb A1,B2,C3 --for B2 --refuse-header; then
  fail "kt7r-sim --usb-gadget is ready"
  cat "$sim_log"
  exit 1
fi
pass "kt7r-sim --usb-gadget is ready"
cat "$sim_log"
udevadm settle --timeout=30
for serial in A1 B2 C3; do
  node=$(node_of "$serial")
  check "$serial is at a hidraw node of the host ($node), USB port $(port_of "$serial")" test -c "$node"
  check "$serial's node has the rule's group and mode" test "$(stat -c '%G %a' "$node")" = "brimload 660"
done
as_station brimload --list </dev/null >"$WORK/list.out" 2>&1
status=$?
cat "$WORK/list.out"
check "--list ends with status 0" test "$status" -eq 0
for serial in A1 B2 C3; do
  check "--list names $serial" grep -qE "^[0-9]+ +KT-7R-$serial +#$serial\$" "$WORK/list.out"
done

as_station brimload "$WORK/fw.bin" -USB </dev/null >"$WORK/usb.out" 2>"$WORK/usb.err"
status=$?
cat "$WORK/usb.out" "$WORK/usb.err"
check "-USB ends with status 1 (B2 refused)" test "$status" -eq 1
check "-USB names the refusing terminal" grep -qF "KT-7R-B2 (refused the firmware)" "$WORK/usb.err"
check "A1 received the firmware byte for byte" cmp "$WORK/fw.bin" "$WORK/received/A1.bin"
check "C3 received the firmware byte for byte" cmp "$WORK/fw.bin" "$WORK/received/C3.bin"
check "B2 received none" test ! -e "$WORK/received/B2.bin"

as_station brimload "$WORK/fw2.bin" -USB '#A1' </dev/null >"$WORK/usb-a1.out" 2>"$WORK/usb-a1.err"
status=$?
cat "$WORK/usb-a1.out" "$WORK/usb-a1.err"
check "-USB '#A1' ends with status 0" test "$status" -eq 0
check "-USB '#A1' upgrades A1 alone" test "$(count "$WORK/usb-a1.out" "USB Port:")" -eq 1
check "A1 received the second firmware byte for byte" cmp "$WORK/fw2.bin" "$WORK/received/A1.bin"
check "C3 still holds the first" cmp "$WORK/fw.bin" "$WORK/received/C3.bin"

stop_sim
status=$?
cat "$sim_log"
check "kt7r-sim ends with status 0 (no host deviation)" test "$status" -eq 0
check "kt7r-sim summed up A1's two upgrades" test "$(count "$sim_log" "A1: upgrade 2: blocks 26,")" -eq 1
check "kt7r-sim summed up B2's refusal" grep -qF "B2: upgrade 1: blocks 1, resends 0" "$sim_log"
udevadm settle --timeout=30
check "kt7r-sim took down every gadget it made" no_gadgets_left
check "the host let go of every terminal" test -z "$(ls /dev/hidraw* 2>/dev/null)"

echo "== a --watch station as the station's user, udev slow to set a new node up"
# The kernel makes a hidraw node root's alone; the rules give it its group
# later. A rule that takes 2 s holds that window open.
echo 'ACTION=="add", SUBSYSTEM=="hidraw", PROGRAM="/bin/sleep 2"' >/etc/udev/rules.d/60-slow-hidraw.rules
udevadm control --reload
rm -f "$WORK/received/"*
install -d -o brimload -g brimload "$WORK/station"
if ! start_sim "$WORK/sim2.out" --usb D4 --unplug-after E5:8 --for F6 --refuse-header; then
  fail "kt7r-sim --usb-gadget is ready for the station"
  cat "$sim_log"
  exit 1
fi
log=$WORK/station/station.log
# Not through as_station: $! is then the station itself (setpriv executes it).
setpriv --reuid=brimload --regid=brimload --init-groups -- \
  brimload --watch --log "$log" --serve 127.0.0.1:8080 "$WORK/fw.bin" -USB \
  </dev/null >"$WORK/station.out" 2>"$WORK/station.err" &
station_pid=$!
check "the station upgrades D4, plugged in while udev was at its node" wait_for "$WORK/station.out" "Upgraded: KT-7R-D4" 60
sim_command "plug E5"
check "the station names E5, unplugged mid-transfer, as such" \
  wait_for "$WORK/station.err" "KT-7R-E5: the USB terminal was unplugged during the transfer" 60
check "kt7r-sim unplugged E5 after its block 8" wait_for "$sim_log" "E5: unplugged" 30
check "the station hears E5 gone" wait_for "$WORK/station.out" "Unplugged: KT-7R-E5" 30
sim_command "plug E5"
wait_for "$sim_log" "E5: plugged in" 30
check "the station upgrades E5 plugged in again" wait_for "$WORK/station.out" "Upgraded: KT-7R-E5" 60
sim_command "plug F6"
check "the station names the refusing F6" wait_for "$WORK/station.out" "Failed: KT-7R-F6: the terminal refused the firmware" 60
curl -fsS --max-time 10 http://127.0.0.1:8080/api/state >"$WORK/state.json"
for serial in D4 E5 F6; do
  port=$(port_of "$serial")
  check "the station shows $serial at the USB port the kernel gave it (usb $port)" \
    python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if any(t["serial"]==sys.argv[2] and t["port"]=="usb "+sys.argv[3] for t in s["slots"]) else 1)' \
    "$WORK/state.json" "$serial" "$port"
done
kill -INT "$station_pid"
for ((i = 0; i < 300; i++)); do kill -0 "$station_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$station_pid" 2>/dev/null
wait "$station_pid"
status=$?
station_pid=
cat "$WORK/station.out" "$WORK/station.err"
check "the station ends with status 1 (F6's last attempt failed)" test "$status" -eq 1
check "the station opened no terminal before udev was done with it" test "$(count "$WORK/station.out" "Not opened")" -eq 0
check "D4 received the firmware byte for byte" cmp "$WORK/fw.bin" "$WORK/received/D4.bin"
check "E5 received the firmware byte for byte on its second plug-in" cmp "$WORK/fw.bin" "$WORK/received/E5.bin"
python3 - "$log" >"$WORK/records.txt" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    record = json.loads(line)
    if "event" in record:
        continue
    print(record["port"]["serial"], record["outcome"], record["reason"])
PY
cat "$WORK/records.txt"
check "the log records D4's success" grep -qx "D4 success " "$WORK/records.txt"
check "the log records E5's unplug mid-transfer, then its success" \
  test "$(grep '^E5 ' "$WORK/records.txt" | cut -d' ' -f1-2 | tr '\n' ' ')" = "E5 failed E5 success "
check "the log names E5's unplug as such" grep -q "^E5 failed the USB terminal was unplugged during the transfer" "$WORK/records.txt"
check "the log records F6's refusal" grep -q "^F6 failed the terminal refused the firmware" "$WORK/records.txt"
stop_sim
status=$?
cat "$sim_log"
check "kt7r-sim ends with status 0 after the station" test "$status" -eq 0
check "kt7r-sim took down the station's gadgets" no_gadgets_left
rm -f /etc/udev/rules.d/60-slow-hidraw.rules
udevadm control --reload

echo "== a silent terminal, a slow one plugged in by the schedule, the simulator ending after its count"
rm -f "$WORK/received/"*
start_sim "$WORK/sim3.out" --usb H8 --plug J9@1 --count 2 --report-ms 5 --for H8 --silent 2:5
check "the schedule plugs J9 in" wait_for "$sim_log" "kt7r-sim: J9: plugged in at " 30
# A one-shot run finds a terminal once udev is done with its node.
udevadm settle --timeout=30
as_station brimload "$WORK/fw2.bin" -USB '#J9' </dev/null >"$WORK/usb-j9.out" 2>"$WORK/usb-j9.err"
check "the slow J9 is upgraded" test "$?" -eq 0
check "J9 received the firmware byte for byte" cmp "$WORK/fw2.bin" "$WORK/received/J9.bin"
as_station brimload "$WORK/fw2.bin" -USB '#H8' </dev/null >"$WORK/usb-h8.out" 2>"$WORK/usb-h8.err"
status=$?
cat "$WORK/usb-h8.err"
check "the silent H8 fails" test "$status" -eq 1
check "the program names H8's silence" grep -qF "block 2 was not accepted after five tries: no answer" "$WORK/usb-h8.err"
for ((i = 0; i < 300; i++)); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
check "kt7r-sim ends by itself after its 2 upgrades" test "$i" -lt 300
stop_sim
check "with status 0" test "$?" -eq 0
cat "$sim_log"
check "kt7r-sim took down its gadgets" no_gadgets_left

echo "== a killed kt7r-sim's gadget, taken down by the next"
start_sim "$WORK/sim4.out" --usb G7
killed=$sim_pid
kill -KILL "$killed"
wait "$killed" 2>/dev/null
exec 7>&-
check "the killed run left its gadget" test -d "$GADGETS/kt7r-sim.$killed.G7"
start_sim "$WORK/sim5.out" --usb G7
check "the next run removes it and says so" \
  grep -qF "kt7r-sim: removed the gadget kt7r-sim.$killed.G7 that the ended run $killed left" "$sim_log"
check "and plugs G7 in itself" grep -qF "kt7r-sim: G7: plugged in at " "$sim_log"
# Ctrl-C's signal ends it as SIGTERM does.
kill -INT "$sim_pid"
for ((i = 0; i < 300; i++)); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
check "SIGINT ends kt7r-sim" test "$i" -lt 300
stop_sim
check "with status 0" test "$?" -eq 0
cat "$sim_log"
check "no gadget is left" no_gadgets_left

echo "== $failures check(s) failed"
[ "$failures" -eq 0 ]

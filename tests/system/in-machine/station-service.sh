#!/bin/bash
# The machine's half of tests/system/station-service.sh, which starts it with
# tests/system/run-in-machine --forward HOST:8080 --share DIR and answers its
# requests for the station's page from the host (see host_fetch). As root in
# the machine, under real systemd and udevd, with KT-7R terminals played by
# kt7r-sim --usb-gadget on the kernel's USB (dummy_hcd, usbhid, hidraw):
# Boot 1:
# - the package installs offline; its settings written, the station service
#   enabled and started before the HID core is there (no hidraw in
#   /proc/devices); the udev rule gives each terminal's node the group
#   brimload and mode 0660, which another user cannot open;
# - four terminals plugged in after the start are upgraded, each firmware byte
#   for byte at the simulator, four records in the log; /api/records,
#   /api/state and /metrics read from the host through the forwarded port;
# - a refusing terminal is in journalctl -p err, the upgraded ones are not;
# - Type=notify: once systemctl start returns, a terminal plugged in before
#   it has been listed; systemctl status shows the counts;
# - logrotate -f during four slow transfers, then systemctl stop: four
#   interrupted records and the end line in the new log, the stop within its
#   time-out and without a kill;
# - the watchdog (WatchdogSec shortened to 6 s by a drop-in): a station
#   stopped by SIGSTOP is killed and restarted, and the next plug-in's record
#   id follows the last; /api/records paged by after= across the rotation
#   gives every record once, ids increasing without a gap.
# Boot 2: the enabled service starts at boot after a terminal that a unit of
# the test plugged in early in the boot (Before=brimload-station.service) and
# upgrades it.
# Prints "N passed, M failed" last. Every wait is bounded.
set -u
boot=${BRIMLOAD_MACHINE_BOOT:?run me with tests/system/station-service.sh}
OUT=${BRIMLOAD_MACHINE_OUT:?}
SIM=${BRIMLOAD_MACHINE_SIM:?}
state=/var/lib/station-service-test
WORK=/var/tmp/station-service
mkdir -p "$WORK"
CHECKS_STATE=$state CHECKS_KEEP=$WORK
source "$BRIMLOAD_MACHINE_SYSTEM/checks.bash"
unit=brimload-station
conf=/etc/brimload/station.conf
firmware=/var/lib/brimload/firmware/fw.bin
log=/var/log/brimload/station.log
dropins=/etc/systemd/system/$unit.service.d
property() { systemctl show -P "$1" "${2:-$unit}"; }
set_setting() { sed -i "s|^#\?$1=.*|$1=$2|" "$conf" && grep -qx "$1=$2" "$conf"; }
# The log's lines (LOG.1 first), one a line: "ID upgrade SERIAL OUTCOME REASON"
# or "ID EVENT STOP"; a line still being written is left out.
records() {
  python3 - "$log.1" "$log" <<'PY'
import json, sys
for path in sys.argv[1:]:
    try:
        lines = open(path).readlines()
    except FileNotFoundError:
        continue
    for line in lines:
        if not line.endswith("\n"):
            continue
        r = json.loads(line)
        if "event" in r:
            print(r["id"], r["event"], r.get("stop", ""))
        else:
            print(r["id"], "upgrade", r["port"]["serial"], r["outcome"], r["reason"])
PY
}
# outcomes SERIAL: that terminal's outcomes in the log, in order.
outcomes() { records | awk -v s="$1" '$2 == "upgrade" && $3 == s { print $4 }' | tr '\n' ' ' | sed 's/ $//'; }
has_outcomes() { [ "$(outcomes "$1")" = "$2" ]; }
last_id() { records | tail -n 1 | cut -d' ' -f1; }
metric() { curl -sf --max-time 10 http://127.0.0.1:8080/metrics | awk -v m="$1" '$1 == m { print $2 }'; }
status_says() { systemctl status --no-pager "$unit" 2>&1 | grep -qF "Status: \"$1\""; }
journal_since() { journalctl -u "$unit" --no-pager -o cat --since "@$1"; }

# host_fetch NAME PATH...: asks the host side to GET each PATH of the page
# through the forwarded port, into $OUT/host-reply.NAME/N (N counts from 1),
# with N.status "CURL_EXIT HTTP_CODE"; waits for it at most 60 s.
host_fetch() {
  local name=$1
  shift
  printf '%s\n' "$@" >"$OUT/.host-request.$name"
  mv "$OUT/.host-request.$name" "$OUT/host-request.$name"
  wait_until 60 test -e "$OUT/host-reply.$name/done"
}
host_got() { test "$(cat "$OUT/host-reply.$1/$2.status" 2>/dev/null)" = "0 200"; }

# ---- The simulator: its standard input a FIFO for plug and unplug commands.
sim_pid=
sim_log=
start_sim() {
  sim_log=$WORK/$1.out
  shift
  rm -f "$WORK/sim.in"
  mkfifo "$WORK/sim.in"
  # Held open for writing here, so that the simulator's input never ends.
  exec 7<>"$WORK/sim.in"
  "$SIM" --usb-gadget --out "$WORK/received" "$@" <&7 >"$sim_log" 2>&1 &
  sim_pid=$!
  wait_until 60 grep -qF "kt7r-sim: ready on " "$sim_log"
}
sim_command() { echo "$1" >&7; }
sim_says() { grep -qF -- "$1" "$sim_log"; }
# Ends the simulator with SIGTERM; its exit status.
stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null
  wait_until 30 eval '! kill -0 "$sim_pid" 2>/dev/null'
  kill -KILL "$sim_pid" 2>/dev/null
  wait "$sim_pid"
  local status=$?
  exec 7>&-
  rm -f "$WORK/sim.in"
  sim_pid=
  return "$status"
}
node_of() { grep -o "kt7r-sim: $1: plugged in at [^ ]*" "$sim_log" | tail -n 1 | awk '{print $6}'; }
port_of() { grep -o "kt7r-sim: $1: plugged in at [^ ]* (usb [^,]*" "$sim_log" | tail -n 1 | sed 's/.*(usb //'; }
# opens_as USER NODE: "opened" or the errno's name of an open for reading and writing.
opens_as() {
  setpriv --reuid="$1" --regid="$1" --init-groups -- python3 -c '
import errno, os, sys
try:
    os.close(os.open(sys.argv[1], os.O_RDWR))
    print("opened")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))' "$2"
}
cleanup() {
  [ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null
  rm -f "$WORK/sim.in"
}
trap cleanup EXIT

echo "== boot $boot"
timeout 300 systemctl is-system-running --wait >/dev/null

if [ "$boot" -eq 1 ]; then
  echo "== the package, its settings and the service, started before the HID core is there"
  hid_absent() { ! grep -qw hidraw /proc/devices && ! lsmod | awk '{ print $1 }' | grep -qx hid; }
  check "before the service: no HID core (no hid module, no hidraw in /proc/devices)" hid_absent
  (cd "$(dirname "$BRIMLOAD_MACHINE_DEB")" &&
     DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y ./"$(basename "$BRIMLOAD_MACHINE_DEB")") \
    >"$WORK/install.log" 2>&1
  check "apt-get install ./brimload_*.deb offline: status 0" test $? -eq 0
  check "... which loaded no HID core either" hid_absent
  head -c 40000 /dev/urandom >"$firmware"
  sha=$(sha256sum "$firmware" | cut -d' ' -f1)
  echo "$sha" >"$state/sha"
  # The forward reaches the machine's address, not its loopback: the page
  # listens on all addresses, as a plant's scraped station does.
  check "station.conf takes the firmware, its SHA-256 and the page on all addresses" \
    eval 'set_setting BRIMLOAD_FIRMWARE "$firmware" && set_setting BRIMLOAD_SHA256 "$sha" &&
          set_setting BRIMLOAD_SERVE 0.0.0.0:8080'
  useradd --system --no-create-home --shell /usr/sbin/nologin visitor
  timeout 120 systemctl enable --now "$unit" >"$WORK/enable.log" 2>&1
  check "systemctl enable --now $unit: status 0" test $? -eq 0
  check "the service is active" test "$(systemctl is-active "$unit")" = active
  check "its start loaded the HID core: hidraw in /proc/devices" grep -qw hidraw /proc/devices
  check "systemctl status shows the counts: none yet" wait_until 20 status_says "0 under way, 0 upgraded, 0 failed"
  [ "$failed" -eq 0 ] || { cat "$WORK/install.log" "$WORK/enable.log"; systemctl status --no-pager "$unit"; finish; }

  echo "== four terminals plugged in after the start"
  # The kernel's HID gadget function has 4 minors (f_hid in 6.1): a
  # simulator holds at most four terminals' gadgets, plugged in or not, and
  # four UDCs serve every simulator below.
  modprobe dummy_hcd num=4 is_high_speed=0
  mkdir -p "$WORK/received"
  if ! start_sim sim1 --usb A1,A2,A3,A4; then
    check "kt7r-sim --usb-gadget is ready" false
    cat "$sim_log"
    finish
  fi
  four_upgraded() { for s in A1 A2 A3 A4; do has_outcomes "$s" success || return 1; done; }
  check "the station upgrades the four terminals" wait_until 120 four_upgraded
  records | sed 's/^/note: log: /'
  for s in A1 A2 A3 A4; do
    node=$(node_of "$s")
    check "$s ($node, usb $(port_of "$s")): the node's group brimload, mode 0660" \
      test "$(stat -c '%G %a' "$node")" = "brimload 660"
    check "... the station's user may open it, another user may not (EACCES)" \
      test "$(opens_as brimload "$node")/$(opens_as visitor "$node")" = opened/EACCES
    check "... its firmware arrived byte for byte" cmp -s "$firmware" "$WORK/received/$s.bin"
  done
  check "four records in the log, one success each" \
    test "$(records | awk '$2 == "upgrade"' | wc -l)/$(records | awk '$2 == "upgrade" && $4 == "success"' | wc -l)" = 4/4
  check "systemctl status shows the counts" wait_until 20 status_says "0 under way, 4 upgraded, 0 failed"

  echo "== the page read from the host"
  check "the host fetched /api/records, /api/state and /metrics" \
    host_fetch four "/api/records?after=0&limit=1000" /api/state /metrics
  reply=$OUT/host-reply.four
  for n in 1 2 3; do
    check "... answer $n: 200 through the forwarded port" host_got four "$n"
  done
  log_copy=$WORK/log-at-four
  cp "$log" "$log_copy"
  check "/api/records from the host: the log's records, the station's start first" \
    python3 - "$reply/1" "$log_copy" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
lines = [json.loads(l) for l in open(sys.argv[2])]
ok = answer["source"] == "log" and answer["records"] == lines and not answer["more"] \
    and not answer["missed"] and answer["first_id"] == 1 and lines[0].get("event") == "station_start"
ok = ok and sorted(r["port"]["serial"] for r in lines if "event" not in r) == ["A1", "A2", "A3", "A4"]
sys.exit(0 if ok else 1)
PY
  ports=$(for s in A1 A2 A3 A4; do echo "$s usb $(port_of "$s")"; done)
  check "/api/state from the host: four upgraded, each at its USB port, the firmware's SHA-256" \
    python3 - "$reply/2" "$(cat "$state/sha")" "$ports" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
ports = dict(line.split(" ", 1) for line in sys.argv[3].splitlines())
slots = {s["serial"]: s for s in state["slots"]}
ok = state["counts"]["upgraded"] == 4 and state["counts"]["failed"] == 0 and state["running"]
ok = ok and state["firmware"]["sha256"] == sys.argv[2]
ok = ok and all(slots.get(k, {}).get("state") == "upgraded" and slots[k]["port"] == v for k, v in ports.items())
sys.exit(0 if ok else 1)
PY
  check "/metrics from the host: 4 successes, none under way" \
    sh -c "grep -qx 'brimload_upgrades_total{outcome=\"success\"} 4' '$reply/3' &&
           grep -qx 'brimload_upgrades_in_progress 0' '$reply/3'"

  stop_sim
  check "kt7r-sim ends with status 0 (no deviation of the host)" test $? -eq 0

  echo "== a terminal that refuses the firmware, in the journal's errors"
  start_sim sim2 --usb R1 --for R1 --refuse-header
  check "the station fails R1" wait_until 60 has_outcomes R1 failed
  err_names_r1() {
    journalctl -b -p err -u "$unit" --no-pager -o cat >"$WORK/journal-err.txt"
    grep -q "KT-7R-R1.*refused the firmware" "$WORK/journal-err.txt"
  }
  check "journalctl -p err names R1 and its refusal" wait_until 20 err_names_r1
  sed 's/^/note: journal -p err: /' "$WORK/journal-err.txt"
  check "... and none of the terminals upgraded" eval '! grep -qE "KT-7R-A[1-4]" "$WORK/journal-err.txt"'

  echo "== ready only once the bus is listed: a terminal plugged in before systemctl start"
  sim_command "unplug R1"
  wait_until 30 sim_says "kt7r-sim: R1: unplugged"
  timeout 120 systemctl stop "$unit"
  # R1's last attempt failed: the station's status is 1, the unit failed.
  check "a stop with a failed terminal: the station's status 1, the unit failed" \
    test "$(property ExecMainStatus)/$(property ActiveState)" = 1/failed
  # The station's standard output in a file of its own for this start: its
  # lines are written before it tells systemd it is ready, so the file shows
  # what it had listed once systemctl start returns.
  mkdir -p "$dropins" /run/station-service-test
  printf '[Service]\nStandardOutput=truncate:/run/station-service-test/station.out\nStandardError=journal\n' \
    >"$dropins/50-test-output.conf"
  # The stop below gives the upgrades under way 3 s.
  set_setting BRIMLOAD_FINISH_WITHIN 3
  systemctl daemon-reload
  sim_command "plug B1"
  wait_until 30 sim_says "kt7r-sim: B1: plugged in at "
  udevadm settle --timeout=30
  timeout 120 systemctl start "$unit"
  check "systemctl start: status 0" test $? -eq 0
  check "once it returns, the station has listed B1, plugged in before" \
    grep -qF "Plugged in: KT-7R-B1 at $(node_of B1)" /run/station-service-test/station.out
  check "the service is active" test "$(systemctl is-active "$unit")" = active
  check "the station upgrades B1" wait_until 60 has_outcomes B1 success
  check "... its firmware arrived byte for byte" cmp -s "$firmware" "$WORK/received/B1.bin"
  check "systemctl status shows the counts of this start" wait_until 20 status_says "0 under way, 1 upgraded, 0 failed"
  cp /run/station-service-test/station.out "$WORK/station-b1.out"
  stop_sim
  check "kt7r-sim ends with status 0 (no deviation of the host)" test $? -eq 0

  echo "== logrotate during four slow transfers, then systemctl stop"
  start_sim sim3 --usb S1,S2,S3,S4 --report-ms 20
  four_under_way() { test "$(metric brimload_upgrades_in_progress)" = 4; }
  check "four slow transfers under way" wait_until 60 four_under_way
  old_ids=$(records | wc -l)
  timeout 60 logrotate -f /etc/logrotate.d/brimload-station
  check "logrotate -f: status 0" test $? -eq 0
  check "... station.log.1 holds the $old_ids lines before, the new station.log is brimload's, 0640" \
    test "$(wc -l <"$log.1")/$(stat -c '%U %G %a' "$log")" = "$old_ids/brimload brimload 640"
  check "the four are still under way" four_under_way
  restarts=$(property NRestarts)
  since=$(($(date +%s) - 1))
  started=$(date +%s%N)
  timeout 120 systemctl stop "$unit"
  check "systemctl stop: status 0" test $? -eq 0
  note "the stop took $(( ($(date +%s%N) - started) / 1000000 )) ms (TimeoutStopSec $(property TimeoutStopUSec))"
  journal_since "$since" >"$WORK/journal-stop.txt"
  sed 's/^/note: journal: /' "$WORK/journal-stop.txt" | tail -n 12
  records | sed 's/^/note: log: /' | tail -n 6
  new_log=$(python3 -c 'import json,sys; [print(json.loads(l).get("event") or json.loads(l)["port"]["serial"] + " " + json.loads(l)["outcome"]) for l in open(sys.argv[1])]' "$log" | LC_ALL=C sort | tr '\n' ' ')
  check "the new log: four interrupted records and the station's end" \
    test "$new_log" = "S1 interrupted S2 interrupted S3 interrupted S4 interrupted station_end "
  check "... interrupted by SIGTERM, not finished within 3 s" \
    test "$(records | grep -c ' interrupted interrupted by SIGTERM: not finished within 3 s')" -eq 4
  check "... the end line last, stopped by SIGTERM" test "$(records | tail -n 1 | cut -d' ' -f2-)" = "station_end SIGTERM"
  check "the station exited by itself (status 1: four not upgraded), no time-out, no signal" \
    test "$(property ExecMainCode)/$(property ExecMainStatus)/$(property Result)" = 1/1/exit-code
  check "... no kill in the journal" eval '! grep -qiE "SIGKILL|Killing|timed out" "$WORK/journal-stop.txt"'
  check "... and no restart after a stop" test "$(property NRestarts)/$(property ActiveState)" = "$restarts/failed"
  stop_sim
  note "kt7r-sim ended with status $? after the interrupted transfers"

  echo "== the watchdog (WatchdogSec=6 by a drop-in, for a short test)"
  rm -f "$dropins/50-test-output.conf"
  printf '[Service]\nWatchdogSec=6\n' >"$dropins/50-test-watchdog.conf"
  systemctl daemon-reload
  timeout 120 systemctl start "$unit"
  check "the service starts again, WatchdogSec 6 s" \
    test "$(systemctl is-active "$unit")/$(property WatchdogUSec)" = active/6s
  start_sim sim4
  pid=$(property MainPID)
  restarts=$(property NRestarts)
  before=$(last_id)
  since=$(($(date +%s) - 1))
  kill -STOP "$pid"
  restarted() { [ "$(property NRestarts)" -gt "$restarts" ] && [ "$(systemctl is-active "$unit")" = active ]; }
  check "a station stopped by SIGSTOP is restarted by systemd (NRestarts rises)" wait_until 60 restarted
  journal_since "$since" >"$WORK/journal-watchdog.txt"
  sed 's/^/note: journal: /' "$WORK/journal-watchdog.txt" | grep -iE 'watchdog|ABRT|Scheduled restart|Started'
  check "... for its watchdog: the journal says so, result watchdog" \
    sh -c "grep -qF 'Watchdog timeout (limit 6s)!' '$WORK/journal-watchdog.txt' &&
           grep -qF \"Failed with result 'watchdog'\" '$WORK/journal-watchdog.txt'"
  check "... the stopped process is gone, a new one runs" \
    eval '! kill -0 "$pid" 2>/dev/null && test "$(property MainPID)" != "$pid"'
  sim_command "plug W1"
  check "the restarted station upgrades the next plug-in" wait_until 60 has_outcomes W1 success
  w1=$(records | awk '$3 == "W1" { print $1 }')
  check "... its record's id ($w1) goes on from the last before ($before)" test "$w1" -gt "$before"
  check "... W1's firmware arrived byte for byte" cmp -s "$firmware" "$WORK/received/W1.bin"
  stop_sim

  echo "== /api/records paged by after= across the rotation"
  after=0
  : >"$WORK/paged.jsonl"
  for ((page = 0; page < 100; page++)); do
    curl -sf --max-time 10 "http://127.0.0.1:8080/api/records?after=$after&limit=3" >"$WORK/page.json" || break
    after=$(python3 - "$WORK/page.json" "$WORK/paged.jsonl" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
with open(sys.argv[2], "a") as out:
    for record in answer["records"]:
        out.write(json.dumps(record) + "\n")
print(answer["next_after"] if answer["more"] else "end")
PY
    )
    [ "$after" = end ] && break
  done
  note "$(wc -l <"$WORK/paged.jsonl") records in $((page + 1)) pages"
  check "every record of the log and of station.log.1 once, ids 1, 2, 3... without a gap" \
    python3 - "$WORK/paged.jsonl" "$log.1" "$log" <<'PY'
import json, sys
paged = [json.loads(l) for l in open(sys.argv[1])]
logged = [json.loads(l) for path in sys.argv[2:] for l in open(path)]
ids = [r["id"] for r in paged]
sys.exit(0 if paged == logged and ids == list(range(1, len(ids) + 1)) else 1)
PY

  echo "== a terminal plugged in at boot before the station starts"
  rm -f "$dropins/50-test-watchdog.conf"
  install -m 0755 "$SIM" /usr/local/bin/kt7r-sim
  cat >/etc/systemd/system/kt7r-boot-terminal.service <<'EOF'
# The system test's terminal, plugged in early in the boot: the station
# starts only once its node is there and udev is done with it.
[Unit]
Description=KT-7R terminal of the system test, plugged in before the station
Wants=sys-kernel-config.mount
After=sys-kernel-config.mount systemd-udevd.service systemd-modules-load.service
Before=brimload-station.service

[Service]
Type=exec
ExecStartPre=/bin/mkdir -p /var/tmp/boot-received
ExecStart=/usr/local/bin/kt7r-sim --usb-gadget --usb K1 --out /var/tmp/boot-received --count 1
StandardOutput=truncate:/var/tmp/boot-terminal.out
StandardError=journal
ExecStartPost=/bin/sh -c 'i=0; until grep -q "kt7r-sim: ready on" /var/tmp/boot-terminal.out; do i=$((i + 1)); [ $i -lt 600 ] || exit 1; sleep 0.1; done; udevadm settle --timeout=30'

[Install]
WantedBy=multi-user.target
EOF
  systemctl daemon-reload
  systemctl enable kt7r-boot-terminal.service 2>/dev/null
  last_id >"$state/last-id"
  check "the service is enabled" test "$(systemctl is-enabled "$unit")" = enabled
  [ "$failed" -eq 0 ] || finish
  cp -r "$WORK/." "$OUT/" 2>/dev/null
  machine-reboot
  exit 0
fi

# ---- Boot 2
terminal=kt7r-boot-terminal.service
check "the boot's terminal unit plugged K1 in" grep -q "kt7r-sim: K1: plugged in at /dev/hidraw" /var/tmp/boot-terminal.out
check "the enabled service started at boot, after it" \
  test "$(property ActiveEnterTimestampMonotonic "$terminal")" -lt "$(property ExecMainStartTimestampMonotonic)"
check "the station upgrades K1" wait_until 120 has_outcomes K1 success
check "... K1's firmware arrived byte for byte" cmp -s "$firmware" /var/tmp/boot-received/K1.bin
k1=$(records | awk '$3 == "K1" { print $1 }')
check "... its record's id ($k1) goes on from boot 1's ($(cat "$state/last-id"))" test "$k1" -gt "$(cat "$state/last-id")"
check "the service runs, not restarted" test "$(systemctl is-active "$unit")/$(property NRestarts)" = active/0
journalctl -b -u "$unit" --no-pager -o cat >"$WORK/journal-boot2.txt"
check "the station opened K1 once udev was done with it (no refused open)" \
  eval '! grep -qiE "cannot be opened|permission" "$WORK/journal-boot2.txt"'
check "systemctl status shows the counts" wait_until 20 status_says "0 under way, 1 upgraded, 0 failed"
check "the host fetched /metrics at boot 2" host_fetch boot2 /metrics
check "... 200, one success" \
  sh -c "host_ok=\$(cat '$OUT/host-reply.boot2/1.status'); test \"\$host_ok\" = '0 200' &&
         grep -qx 'brimload_upgrades_total{outcome=\"success\"} 1' '$OUT/host-reply.boot2/1'"
finish

#!/bin/bash
# The machine's half of tests/system/serial-line.sh, which plays the terminal
# with kt7r-sim on a pseudo-terminal of the host joined to the machine's
# second UART (run-in-machine --serial): the installed brimload upgrades it
# with "brimload FILE -COM2" through the kernel's 8250 driver (ttyS1), as a
# member of dialout, with the product's own line settings. What it checks:
# - ttyS1 is a 16550A of the 8250 driver, the dialout group's;
# - while the upgrade runs: 115200 bit/s, 8N1, raw, no flow control on the
#   port, the driver's low-latency flag set; a second run finds the port in
#   use by another program;
# - the usual outcome lines on standard output, the summary alone on standard
#   error, a record of the serial port in the log; the bytes through the UART;
#   the driver's low-latency flag put back after the close.
# The firmware sent is left in $BRIMLOAD_MACHINE_OUT/fw.bin for the host
# side, which compares it with what the terminal received. Prints
# "N passed, M failed" last. Every wait is bounded.
set -u
OUT=${BRIMLOAD_MACHINE_OUT:?run me with tests/system/serial-line.sh}
WORK=/var/tmp/serial-line
TTY=/dev/ttyS1
mkdir -p "$WORK"
CHECKS_KEEP=$WORK
source "$BRIMLOAD_MACHINE_SYSTEM/checks.bash"
as_fitter() { setpriv --reuid=fitter --regid=fitter --init-groups -- "$@"; }
# The driver's flags (TIOCGSERIAL), as root: low-latency "on" or "off".
low_latency() {
  python3 - "$TTY" <<'PY'
import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
buf = fcntl.ioctl(fd, termios.TIOCGSERIAL, bytes(72))
os.close(fd)
flags = struct.unpack_from("iiIii", buf)[4]  # type, line, port, irq, flags
print("on" if flags & 0x2000 else "off")  # ASYNC_LOW_LATENCY
PY
}
uart_line() { grep '^1: ' /proc/tty/driver/serial; }

timeout 300 systemctl is-system-running --wait >/dev/null
echo "== the UART"
uart_line | sed 's/^/note: \/proc\/tty\/driver\/serial: /'
check "ttyS1 is a 16550A of the 8250 driver at 0x2F8" eval 'uart_line | grep -q "uart:16550A port:000002F8"'
check "... its node the dialout group's, mode 0660" test "$(stat -c '%G %a' "$TTY")" = "dialout 660"
(cd "$(dirname "$BRIMLOAD_MACHINE_DEB")" &&
   DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y ./"$(basename "$BRIMLOAD_MACHINE_DEB")") \
  >"$WORK/install.log" 2>&1
check "the package installs offline" test $? -eq 0
useradd --system --no-create-home --shell /usr/sbin/nologin --groups dialout fitter
before_latency=$(low_latency)
note "the driver's low-latency flag before: $before_latency"
tx_before=$(uart_line | sed 's/.* tx:\([0-9]*\).*/\1/')

echo "== brimload fw.bin -COM2 as a member of dialout"
head -c 100000 /dev/urandom >"$WORK/fw.bin"
cp "$WORK/fw.bin" "$OUT/fw.bin"
chmod 0755 "$WORK"
chmod 0644 "$WORK/fw.bin"
install -d -o fitter -g fitter "$WORK/log"
(cd "$WORK" && exec setpriv --reuid=fitter --regid=fitter --init-groups -- \
   brimload --log "$WORK/log/upgrade.log" fw.bin -COM2 </dev/null >"$WORK/run.out" 2>"$WORK/run.err") &
run_pid=$!
under_way() { grep -q '^\.\.\.\.\.' "$WORK/run.out" 2>/dev/null || grep -q 'Port <.*>\.\.\.\.\.' "$WORK/run.out" 2>/dev/null; }
check "the upgrade gets under way" wait_until 60 under_way
stty -F "$TTY" -a >"$WORK/stty.txt" 2>&1
sed 's/^/note: stty: /' "$WORK/stty.txt"
line_setting() { tr ' ;' '\n\n' <"$WORK/stty.txt" | grep -qx -- "$1"; }
for setting in 115200 cs8 -parenb -cstopb -crtscts -ixon -ixoff clocal cread -icanon -echo -isig -opost -icrnl; do
  check "during the upgrade the port has $setting" line_setting "$setting"
done
check "... and the driver's low-latency flag" test "$(low_latency)" = on
(cd "$WORK" && as_fitter brimload fw.bin -COM2 </dev/null >"$WORK/second.out" 2>"$WORK/second.err")
second=$?
sed 's/^/note: the second run: /' "$WORK/second.out" "$WORK/second.err"
check "a second run meanwhile fails (status 1)" test "$second" -eq 1
check "... finding the port in use by another program" grep -q "in use by another program" "$WORK/second.err"
check "the upgrade ends" wait_until 120 eval '! kill -0 "$run_pid" 2>/dev/null'
wait "$run_pid"
check "... with status 0" test $? -eq 0
cat "$WORK/run.out"
cat "$WORK/run.err"
dots=$(printf '.%.0s' $(seq 99))  # the time stamp's block and 98 of firmware
expected=$(printf '\nStart to download file:fw.bin\nCom2 Port <115200, N, 8, 1, Hardware flow control on>\n%s\nSuccess !!!\nHit <Enter> to continue.\n' "$dots")
check "standard output: the usual lines, a dot a block, Success !!!" test "$(cat "$WORK/run.out")" = "$expected"
check "standard error: the summary alone" \
  test "$(wc -l <"$WORK/run.err")/$(grep -c '^brimload: 100000 bytes in 98 blocks, [0-9]* resends, ' "$WORK/run.err")" = 1/1
check "the log's record: success on COM2, /dev/ttyS1" python3 - "$WORK/log/upgrade.log" <<'PY'
import json, sys
lines = open(sys.argv[1]).readlines()
r = json.loads(lines[-1])
sys.exit(0 if len(lines) == 1 and r["outcome"] == "success" and r["port"] == {"kind": "com", "com": 2, "device": "/dev/ttyS1"}
         and r["sent"]["size"] == 100000 else 1)
PY
tx_after=$(uart_line | sed 's/.* tx:\([0-9]*\).*/\1/')
note "the UART sent $((tx_after - tx_before)) bytes"
check "the bytes went through the UART: at least the firmware's count sent" test $((tx_after - tx_before)) -ge 100000
check "the driver's low-latency flag is put back after the close" test "$(low_latency)" = "$before_latency"
finish

#!/usr/bin/env bash
# The Debian package on a real Debian 12 with systemd and udev, no terminal
# plugged in: run by tests/system/run-in-machine, as root inside the machine.
# Boot 1: the machine has no HID core; the package installs offline, pulling
# its dependency from the machine's local repository; the station service runs
# with its settings, shows its counts and serves its page; it is enabled.
# Boot 2: the enabled service started at boot; a rejected setting fails it
# with status 2 and no restart; a purge stops it and takes away its unit,
# settings and folders. Prints "N passed, M failed" last.
set -u
boot=${BRIMLOAD_MACHINE_BOOT:?run me with tests/system/run-in-machine}
state=/var/lib/package-install-test
CHECKS_STATE=$state
source "$BRIMLOAD_MACHINE_SYSTEM/checks.bash"
unit=brimload-station
conf=/etc/brimload/station.conf
firmware=/var/lib/brimload/firmware/fw.bin
property() { systemctl show -P "$1" "$unit"; }
# set_setting NAME VALUE: the settings file's line NAME=VALUE.
set_setting() { sed -i "s|^#\?$1=.*|$1=$2|" "$conf" && grep -qx "$1=$2" "$conf"; }
# The HID core's traces: its module and the hidraw group in /proc/devices.
hid_seen() {
  local module=no devices=no
  lsmod | awk '{ print $1 }' | grep -qx hid && module=yes
  grep -qw hidraw /proc/devices && devices=yes
  echo "note: boot $boot: hid module loaded: $module; hidraw in /proc/devices: $devices"
  [ "$module" = no ] && [ "$devices" = no ]
}

echo "== boot $boot"
timeout 300 systemctl is-system-running --wait >/dev/null
check "boot $boot: no USB controller, no USB device" test -z "$(ls /sys/bus/usb/devices 2>/dev/null)"
# The second boot starts the enabled station, which loads the HID core.
[ "$boot" -eq 1 ] &&
  check "boot $boot: no HID core with no USB device and no keyboard (no hid module, no hidraw group)" hid_seen

if [ "$boot" -eq 1 ]; then
  check "the machine has no route beyond its own network" test -z "$(ip route show default)"
  installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qx 'install ok installed'; }
  installed_both() { installed brimload && installed libhidapi-hidraw0; }
  check "libhidapi-hidraw0 is not installed before the package" eval '! installed libhidapi-hidraw0'
  (cd "$(dirname "$BRIMLOAD_MACHINE_DEB")" &&
     DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y ./"$(basename "$BRIMLOAD_MACHINE_DEB")") \
    >"$state/install.log" 2>&1
  install_status=$?
  check "apt-get install ./brimload_*.deb offline: status 0" test "$install_status" -eq 0
  check "brimload and its dependency libhidapi-hidraw0 are installed" installed_both
  if [ "$install_status" -ne 0 ] || ! installed brimload; then
    cat "$state/install.log"
    finish
  fi
  check "the installed service is neither enabled nor running" \
    test "$(systemctl is-enabled "$unit")" = disabled -a "$(systemctl is-active "$unit")" = inactive
  check "the package made the service's user brimload" eval "getent passwd brimload >/dev/null"

  head -c 40000 /dev/urandom >"$firmware"
  sha=$(sha256sum "$firmware" | cut -d' ' -f1)
  echo "$sha" >"$state/sha"
  check "station.conf takes the firmware and its SHA-256" \
    eval 'set_setting BRIMLOAD_FIRMWARE "$firmware" && set_setting BRIMLOAD_SHA256 "$sha"'
  timeout 120 systemctl enable --now "$unit" >"$state/enable.log" 2>&1
  check "systemctl enable --now $unit: status 0" test $? -eq 0
  check "the service is active" test "$(systemctl is-active "$unit")" = active
  systemctl status --no-pager "$unit" >"$state/status.txt" 2>&1
  check "systemctl status shows the station's counts" grep -qF 'Status: "0 under way, 0 upgraded, 0 failed"' "$state/status.txt"
  check "the station's page answers on 127.0.0.1:8080" curl -sf --max-time 30 -o /dev/null http://127.0.0.1:8080/
  check "its /metrics name the firmware's SHA-256" sh -c "curl -sf --max-time 30 http://127.0.0.1:8080/metrics | grep -q 'brimload_firmware_info{.*sha256=\"$sha\"'"
  # Its device policy names the hidraw group, which exists only once the
  # HID core is loaded: the unit loads it before the policy is made.
  check "the station's start loaded the HID core: hidraw in /proc/devices" grep -qw hidraw /proc/devices
  journalctl -b --no-pager -o cat | grep -i 'hidraw' | sed 's/^/note: journal: /'
  if [ "$failed" -ne 0 ]; then
    cat "$state/status.txt"
    finish
  fi
  machine-reboot
  exit 0
fi

# ---- Boot 2: the enabled service at boot, a rejected setting, the purge.
check "the enabled service started at boot" test "$(systemctl is-active "$unit")" = active
check "... once, with no restart" test "$(property NRestarts)" = 0
check "... with the HID core loaded first: hidraw in /proc/devices" grep -qw hidraw /proc/devices
journalctl -b --no-pager -o cat | grep -i 'hidraw' | sed 's/^/note: journal: /'

sha=$(cat "$state/sha")
set_setting BRIMLOAD_SHA256 "$(printf '0%.0s' $(seq 64))"
timeout 120 systemctl restart "$unit" 2>/dev/null
check "with a wrong BRIMLOAD_SHA256 the restart fails" test $? -ne 0
# Right after the failure systemd has either scheduled a restart
# ("activating", sub-state "auto-restart") or given up ("failed").
check "... with the program's status 2" test "$(property ExecMainStatus)" = 2
check "... the unit failed, not scheduled to restart (Result exit-code, NRestarts 0)" \
  test "$(property ActiveState)/$(property SubState)/$(property Result)/$(property NRestarts)" = failed/failed/exit-code/0
check "... and its journal says why: not sent" \
  sh -c "journalctl -b -u $unit --no-pager -o cat | grep -q 'asks for 0\{64\}: not sent'"

set_setting BRIMLOAD_SHA256 "$sha"
systemctl reset-failed "$unit"
timeout 120 systemctl start "$unit"
check "with the setting mended the service starts again" test "$(systemctl is-active "$unit")" = active
pid=$(property MainPID)

DEBIAN_FRONTEND=noninteractive timeout 300 apt-get purge -y brimload >"$state/purge.log" 2>&1
check "apt-get purge brimload: status 0" test $? -eq 0
check "the station's process is gone: the purge stopped the service" sh -c "! kill -0 $pid 2>/dev/null"
check "... which ended cleanly on that stop" \
  sh -c "journalctl -b -u $unit --no-pager -o cat | tail -n 5 | grep -q 'Deactivated successfully'"
check "the unit is gone" test "$(systemctl show -P LoadState "$unit")" = not-found -a ! -e "/usr/lib/systemd/system/$unit.service"
check "its enablement is gone" test ! -e "/etc/systemd/system/multi-user.target.wants/$unit.service"
check "the settings are gone (/etc/brimload, the log rotation)" test ! -e /etc/brimload -a ! -e /etc/logrotate.d/brimload-station
check "the firmware and log folders are gone" test ! -e /var/lib/brimload -a ! -e /var/log/brimload
check "the udev rule is gone" test ! -e /usr/lib/udev/rules.d/70-kt7r.rules
check "dpkg knows no brimload, not even its configuration files" sh -c '! dpkg-query -W brimload >/dev/null 2>&1'
check "the user brimload stays, as system users do" eval "getent passwd brimload >/dev/null"
[ "$failed" -eq 0 ] || { cat "$state/purge.log"; systemctl status --no-pager "$unit" 2>&1 | tail -n 20; }
finish

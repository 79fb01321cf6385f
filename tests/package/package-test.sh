#!/usr/bin/env bash
# The Debian package as scripts/package makes it: its contents, dependencies
# and maintainer scripts, then the programs and man pages installed from it
# into a scratch root, upgrading the simulated terminal. Also what
# cmake --install lays out. Prints "N passed, M failed" last; fails on a failure.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
set +e
# man -l renders the pages; groff-base comes with it. systemd-analyze
# (systemd) and logrotate check the station service's files; adduser makes
# its user.
brimload_install man-db groff-base systemd logrotate adduser

passed=0
failed=0
# check NAME COMMAND...: one case, counted.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

tmp=$(mktemp -d /tmp/brimload-package-test.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

project_version=$(sed -n 's/^project(brimload VERSION \([0-9.]*\) .*/\1/p' "$BRIMLOAD_ROOT/CMakeLists.txt")

# ---- Building
deb=$("$BRIMLOAD_ROOT/scripts/package" 2>"$tmp/package.log" | tail -n 1)
check "scripts/package makes build/package/brimload_${project_version}_<arch>.deb" \
  test -f "$deb" -a "$(dirname "$deb")" = "$BRIMLOAD_ROOT/build/package" \
  -a "$(basename "$deb")" = "brimload_${project_version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
  cat "$tmp/package.log"
  finish
fi

# ---- Contents and control fields
dpkg-deb -c "$deb" >"$tmp/contents"
has_entry() { grep -qE "^$1 .* \./$2\$" "$tmp/contents"; }
for entry in \
  '-rwxr-xr-x:usr/bin/brimload' \
  '-rwxr-xr-x:usr/bin/kt7r-sim' \
  '-rw-r--r--:usr/lib/udev/rules.d/70-kt7r.rules' \
  '-rw-r--r--:usr/share/man/man1/brimload.1.gz' \
  '-rw-r--r--:usr/share/man/man1/kt7r-sim.1.gz' \
  '-rw-r--r--:usr/lib/systemd/system/brimload-station.service' \
  '-rw-r--r--:etc/brimload/station.conf' \
  '-rw-r--r--:etc/logrotate.d/brimload-station' \
  '-rw-r--r--:usr/share/brimload/prometheus/brimload-rules.yml'; do
  check "holds /${entry#*:} (${entry%%:*})" has_entry "${entry%%:*}" "${entry#*:}"
done
check "holds nothing else" test "$(grep -vc '/$' "$tmp/contents")" -eq 9

field() { dpkg-deb -f "$deb" "$1"; }
depends_on() { field Depends | tr ',' '\n' | awk '{ print $1 }' | grep -qxF "$1"; }
for library in libhidapi-hidraw0 libudev1 libssl3 libsystemd0 libc6 libstdc++6 adduser; do
  check "depends on $library" depends_on "$library"
done
check "package brimload, version $project_version" \
  test "$(field Package)" = brimload -a "$(field Version)" = "$project_version"
check "maintainer Brimload developers" test "$(field Maintainer)" = "Brimload developers"

# ---- Maintainer scripts, with a udevadm that records its calls. Each runs in
# a mount namespace of its own with an empty /run, where udev "runs" when its
# control socket is there.
dpkg-deb -e "$deb" "$tmp/control"
mkdir -p "$tmp/fakebin"
cat >"$tmp/fakebin/udevadm" <<'SCRIPT'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
exit "$UDEVADM_STATUS"
SCRIPT
chmod +x "$tmp/fakebin/udevadm"
# systemctl as well, whose calls go to the same log.
cat >"$tmp/fakebin/systemctl" <<'SCRIPT'
#!/bin/sh
echo "systemctl $*" >>"$UDEVADM_LOG"
exit "$UDEVADM_STATUS"
SCRIPT
chmod +x "$tmp/fakebin/systemctl"
reload_calls='control --reload-rules
trigger --subsystem-match=hidraw --action=change'
daemon_reload='systemctl --system daemon-reload'
# The system's users and folders as a script sees them: a copy of /etc and
# empty /var/lib and /var/log, so that the real adduser makes its user there
# and not on this machine.
cp -a /etc "$tmp/etc.orig"
# run_maintainer_script SCRIPT ARGUMENTS RUNNING UDEVADM_STATUS EXPECTED_CALLS [CHECK]
# RUNNING: udev and systemd both run (yes) or neither (no). CHECK: a shell
# command run in the same namespace after the script (and after it again,
# when ARGUMENTS holds "twice").
run_maintainer_script() {
  local script=$1 arguments=$2 running=$3 status=$4 expected=$5 after=${6:-true}
  local log="$tmp/udevadm.log"
  : >"$log"
  rm -rf "$tmp/etc"
  cp -a "$tmp/etc.orig" "$tmp/etc"
  UDEVADM_LOG="$log" UDEVADM_STATUS="$status" PATH="$tmp/fakebin:$PATH" unshare --mount sh -c '
    mount -t tmpfs tmpfs /run && mount --bind "$5" /etc && mount -t tmpfs tmpfs /var/lib &&
      mount -t tmpfs tmpfs /var/log || exit 90
    if [ "$1" = yes ]; then
      mkdir -p /run/udev /run/systemd/system &&
        python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")" || exit 91
    fi
    set -- "$2" "$3" "$4"
    case "$2" in *twice*) "$1" ${2%twice} || exit 92 ;; esac
    "$1" ${2%twice} || exit 93
    eval "$3"' sh "$running" "$tmp/control/$script" "$arguments" "$after" "$tmp/etc" \
    </dev/null >"$tmp/script.out" 2>&1
  local rc=$?
  [ "$rc" -eq 0 ] && [ "$(cat "$log")" = "$expected" ] || { echo "status $rc"; cat "$tmp/script.out" "$log"; return 1; }
}
# The station's user as the service needs it: a system user (below 1000) and
# group of its own, no login shell, and its folders its own and closed to others.
station_user_made='
  entry=$(getent passwd brimload) && [ "$(getent group brimload | cut -d: -f1)" = brimload ] || exit 1
  uid=$(echo "$entry" | cut -d: -f3); gid=$(echo "$entry" | cut -d: -f4)
  [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] && [ "$gid" = "$(getent group brimload | cut -d: -f3)" ] || exit 2
  case "$(echo "$entry" | cut -d: -f7)" in */nologin|*/false) ;; *) exit 3 ;; esac
  [ "$(getent passwd brimload | wc -l)" -eq 1 ] || exit 4
  for folder in /var/lib/brimload /var/lib/brimload/firmware /var/log/brimload; do
    [ "$(stat -c %U:%G:%a "$folder")" = brimload:brimload:750 ] || exit 5
  done'
no_station_user='! getent passwd brimload >/dev/null'
check "postinst, prerm and postrm are executable" \
  test -x "$tmp/control/postinst" -a -x "$tmp/control/prerm" -a -x "$tmp/control/postrm"
check "conffiles: the station's settings and log rotation" \
  test "$(cat "$tmp/control/conffiles")" = "$(printf '/etc/brimload/station.conf\n/etc/logrotate.d/brimload-station')"
if unshare --mount true 2>/dev/null && command -v python3 >/dev/null; then
  while IFS=: read -r script arguments running status calls after; do
    case "$calls" in
      reload) expected=$reload_calls ;;
      reload+daemon) expected="$reload_calls"$'\n'"$daemon_reload" ;;
      reload+restart) expected="$reload_calls"$'\n'"$daemon_reload"$'\n'"systemctl try-restart brimload-station.service" ;;
      reload+daemon+twice) expected="$reload_calls"$'\n'"$daemon_reload"$'\n'"$reload_calls"$'\n'"$daemon_reload" ;;
      stop) expected="systemctl stop brimload-station.service" ;;
      *) expected= ;;
    esac
    condition=true
    [ "$after" = user ] && condition=$station_user_made
    [ "$after" = nouser ] && condition=$no_station_user
    check "$script $arguments, udev and systemd running: $running, status $status: ${calls:-no call}${after:+, $after}" \
      run_maintainer_script "$script" "$arguments" "$running" "$status" "$expected" "$condition"
  done <<'CASES'
postinst:configure:yes:0:reload+daemon:user
postinst:configure 2.01.0:yes:0:reload+restart:user
postinst:configure:yes:1:reload+daemon:user
postinst:configuretwice:yes:0:reload+daemon+twice:user
postinst:configure:no:0::user
postinst:abort-upgrade:yes:0::nouser
prerm:remove:yes:0:stop:
prerm:remove:no:0::
prerm:upgrade 2.01.0:yes:0::
postrm:remove:yes:0:reload+daemon:
postrm:purge:yes:1:reload+daemon:
postrm:remove:no:0::
postrm:upgrade:yes:0::
CASES
else
  echo "skip maintainer scripts: no mount namespace or no python3 here"
fi

# ---- Installed into a scratch root
root="$tmp/root"
dpkg -x "$deb" "$root"
"$root/usr/bin/brimload" </dev/null >"$tmp/usage.out" 2>"$tmp/usage.err"
usage_status=$?
check "installed brimload without arguments: usage text of version ${project_version%.0}, exit 0" \
  test "$usage_status" -eq 0 \
  -a "$(head -n 1 "$tmp/usage.out")" = " Brimload for KT-7R [Version ${project_version%.0}]" \
  -a "$(tail -n 1 "$tmp/usage.out")" = "Hit <Enter> to continue."
version_text=$("$root/usr/bin/brimload" --version </dev/null)
version_status=$?
check "installed brimload --version names the package's version" \
  test "$version_status" -eq 0 -a "$version_text" = "brimload ${project_version%.0}"

mkdir -p "$tmp/fw"
head -c 20000 /dev/urandom >"$tmp/fw/fw.bin"
"$root/usr/bin/kt7r-sim" --link "$tmp/tty" --out "$tmp/received.bin" --count 1 >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 200); do
  grep -q 'ready' "$tmp/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
echo | BRIMLOAD_COM3="$tmp/tty" timeout 60 "$root/usr/bin/brimload" "$tmp/fw/fw.bin" -COM3 \
  >"$tmp/run.out" 2>"$tmp/run.err"
run_status=$?
check "installed brimload upgrades the installed kt7r-sim: exit 0, Success" \
  test "$run_status" -eq 0 -a "$(grep -c '^Success !!!$' "$tmp/run.out")" -eq 1
check "the simulated terminal received the firmware unchanged" cmp -s "$tmp/fw/fw.bin" "$tmp/received.bin"
timeout 10 tail --pid="$sim_pid" -f /dev/null
wait "$sim_pid"
sim_status=$?
sim_pid=
check "kt7r-sim saw no host deviation and ended after its one upgrade" test "$sim_status" -eq 0
if [ "$run_status" -ne 0 ] || [ "$sim_status" -ne 0 ]; then
  cat "$tmp/run.out" "$tmp/run.err" "$tmp/sim.out" "$tmp/sim.err"
fi

# ---- The station service's files, as installed
unit="$root/usr/lib/systemd/system/brimload-station.service"
conf="$root/etc/brimload/station.conf"
# systemd-analyze verify: loads the unit as systemd would and names any
# problem (an unknown or malformed setting, a program that is not there) on
# standard error, whatever its status. The scratch root has no systemd of its
# own: the unit is verified beside this machine's units, naming the program
# unpacked there.
unit_verifies() {
  mkdir -p "$tmp/verify"
  sed "s|=/usr/bin/brimload |=$root/usr/bin/brimload |" "$unit" >"$tmp/verify/brimload-station.service"
  grep -q "^ExecStart=$root/usr/bin/brimload " "$tmp/verify/brimload-station.service" &&
    systemd-analyze verify --man=no "$tmp/verify/brimload-station.service" >"$tmp/verify.out" 2>&1 &&
    [ ! -s "$tmp/verify.out" ] || { cat "$tmp/verify.out"; return 1; }
}
check "systemd-analyze verify finds nothing to say of the unit" unit_verifies
unit_exposure() {
  systemd-analyze security --offline=yes --threshold=30 --root="$root" \
    /usr/lib/systemd/system/brimload-station.service >"$tmp/security.out" 2>&1
  local rc=$?
  tail -n 1 "$tmp/security.out"
  [ "$rc" -eq 0 ] || cat "$tmp/security.out"
  [ "$rc" -eq 0 ]
}
# --threshold counts tenths in systemd 252: 30 is an exposure of 3.0.
check "systemd-analyze security rates the unit's exposure 3.0 or better" unit_exposure
unit_line() { grep -qxF "$1" "$unit"; }
while IFS= read -r line; do
  check "unit: $line" unit_line "$line"
done <<'LINES'
Type=notify
NotifyAccess=main
WatchdogSec=30
Restart=on-failure
TimeoutStopSec=90
User=brimload
Group=brimload
UMask=0027
UnsetEnvironment=LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT KT7R_SIM_BUS
EnvironmentFile=/etc/brimload/station.conf
StateDirectory=brimload brimload/firmware
LogsDirectory=brimload
DevicePolicy=closed
DeviceAllow=char-hidraw rw
RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6
Environment=BRIMLOAD_STATION=%H
ExecStart=/usr/bin/brimload --watch --log ${BRIMLOAD_LOG} --serve ${BRIMLOAD_SERVE} --finish-within ${BRIMLOAD_FINISH_WITHIN} --sha256 ${BRIMLOAD_SHA256} --station ${BRIMLOAD_STATION} $BRIMLOAD_OPTIONS -- ${BRIMLOAD_FIRMWARE} -USB
LINES
# Every setting the unit reads is in the settings file (the station's name
# as a commented example: the unit's default is the host's); no firmware is set.
settings_match() {
  local used set
  used=$(grep -o '\${\?BRIMLOAD_[A-Z0-9_]*' "$unit" | tr -d '${' | sort -u)
  set=$(sed -n 's/^#\?\(BRIMLOAD_[A-Z0-9_]*\)=.*/\1/p' "$conf" | sort -u)
  [ "$used" = "$set" ] && grep -qx 'BRIMLOAD_FIRMWARE=' "$conf" && grep -qx 'BRIMLOAD_FINISH_WITHIN=60' "$conf"
}
check "station.conf sets each setting the unit reads, and no firmware" settings_match
# The unit's command line with the settings as shipped, as systemd makes it:
# ${NAME} one argument, $NAME its value's words, anything else as it is.
# Each argument NAME=value given sets that setting instead.
unit_arguments() {
  local word name value
  (set -a
   while IFS= read -r value; do export "${value//%H/$(hostname)}"; done < <(sed -n 's/^Environment=//p' "$unit")
   . "$conf"; for value in "$@"; do export "$value"; done; set +a
   for word in $(sed -n 's/^ExecStart=//p' "$unit"); do
     case "$word" in
       '${'*'}') name=${word#??}; name=${name%?}; printf '%s\0' "${!name-}" ;;
       '$'*) name=${word#?}; for value in ${!name-}; do printf '%s\0' "$value"; done ;;
       *) printf '%s\0' "$word" ;;
     esac
   done)
}
# Started so with no firmware set, the station fails at once with its own
# message, as a rejected argument (2: no restart), waiting for nothing.
unconfigured_fails() {
  local arguments=()
  mapfile -d '' arguments < <(unit_arguments)
  [ "${arguments[0]}" = /usr/bin/brimload ] || { echo "program ${arguments[0]}"; return 1; }
  (cd "$tmp" && timeout 20 "$root/usr/bin/brimload" "${arguments[@]:1}" \
     </dev/null >"$tmp/unconfigured.out" 2>"$tmp/unconfigured.err")
  local rc=$?
  [ "$rc" -eq 2 ] && grep -q ' : ' "$tmp/unconfigured.out" && grep -qx 'RestartPreventExitStatus=2' "$unit" ||
    { echo "status $rc"; cat "$tmp/unconfigured.out" "$tmp/unconfigured.err"; return 1; }
}
check "a station with no firmware set fails at once with its own message" unconfigured_fails
# With its firmware and that firmware's SHA-256 set, the program takes the
# unit's command line whole: the station watches the bus (this machine's, no
# terminal on it) until the stop, which ends it with status 0.
configured_runs() {
  local arguments=() rc
  mkdir -p "$tmp/station"
  head -c 5000 /dev/urandom >"$tmp/station/fw.bin"
  mapfile -d '' arguments < <(unit_arguments BRIMLOAD_FIRMWARE="$tmp/station/fw.bin" \
    BRIMLOAD_SHA256="$(sha256sum "$tmp/station/fw.bin" | cut -d' ' -f1)" BRIMLOAD_LOG="$tmp/station/station.log" \
    BRIMLOAD_SERVE=127.0.0.1:0)
  (cd "$tmp/station" && exec "$root/usr/bin/brimload" "${arguments[@]:1}" \
     </dev/null >"$tmp/station/out" 2>"$tmp/station/err") &
  local pid=$!
  for _ in $(seq 200); do
    grep -q 'watching for KT-7R terminals' "$tmp/station/err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null
  timeout 20 tail --pid="$pid" -f /dev/null
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] && grep -q '"event":"station_end"' "$tmp/station/station.log" &&
    grep -qF "\"station\":\"$(hostname)\"" "$tmp/station/station.log" ||
    { echo "status $rc"; cat "$tmp/station/out" "$tmp/station/err"; return 1; }
}
check "with firmware and SHA-256 set, the station runs the unit's command line until stopped" configured_runs
# logrotate reads the shipped file without an error (-d), then rotates the
# log as the station's user's (forced), where postinst made that user: in a
# namespace with a copy of /etc and an empty /var/log, as the maintainer
# scripts' cases run.
rotation='
  cp "$0" /etc/logrotate.d/brimload-station &&
    printf "{}\n" >/var/log/brimload/station.log && chown brimload:brimload /var/log/brimload/station.log || exit 1
  logrotate -d -s /run/logrotate.status /etc/logrotate.d/brimload-station >/run/rotate.out 2>&1 || exit 2
  ! grep -i "error" /run/rotate.out && grep -q "/var/log/brimload/station.log" /run/rotate.out || exit 3
  logrotate -f -s /run/logrotate.status /etc/logrotate.d/brimload-station || exit 4
  [ "$(stat -c %U:%G:%a /var/log/brimload/station.log)" = brimload:brimload:640 ] || exit 5
  [ "$(cat /var/log/brimload/station.log.1)" = "{}" ] || exit 6'
rotation_works() {
  run_maintainer_script postinst configure no 0 "" "set -- '$root/etc/logrotate.d/brimload-station'; sh -c '$rotation' \"\$1\""
}
if unshare --mount true 2>/dev/null && command -v python3 >/dev/null; then
  check "logrotate reads /etc/logrotate.d/brimload-station, and rotates the log as brimload's" rotation_works
fi
check "the udev rule gives the terminals' nodes to the group brimload and keeps the seat's access" \
  grep -q 'GROUP="brimload", MODE="0660", TAG+="uaccess"' "$root/usr/lib/udev/rules.d/70-kt7r.rules"

# man --warnings runs groff with -ww: any warning shows on standard error.
renders_cleanly() {
  local page=$1 name=$2
  MANWIDTH=80 man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/page.err" || return 1
  [ ! -s "$tmp/page.err" ] || { cat "$tmp/page.err"; return 1; }
  zcat "$page" | groff -man -ww -z 2>"$tmp/page.err" && [ ! -s "$tmp/page.err" ] || { cat "$tmp/page.err"; return 1; }
  grep -q "^NAME" "$tmp/page.txt" && grep -q "^ *$name - " "$tmp/page.txt"
}
for page in brimload kt7r-sim; do
  check "man page $page(1) renders without warnings" renders_cleanly "$root/usr/share/man/man1/$page.1.gz" "$page"
done

# ---- cmake --install into a prefix of its own
cmake --install "$BRIMLOAD_ROOT/build/release" --prefix "$tmp/prefix" >/dev/null
for file in bin/brimload bin/kt7r-sim lib/udev/rules.d/70-kt7r.rules share/man/man1/brimload.1.gz \
  share/man/man1/kt7r-sim.1.gz lib/systemd/system/brimload-station.service etc/brimload/station.conf \
  etc/logrotate.d/brimload-station; do
  check "cmake --install puts $file under the prefix" test -f "$tmp/prefix/$file"
done
prefix_unit_names_prefix() {
  local prefix_unit="$tmp/prefix/lib/systemd/system/brimload-station.service"
  grep -q "^ExecStart=$tmp/prefix/bin/brimload --watch " "$prefix_unit" &&
    grep -qx "EnvironmentFile=$tmp/prefix/etc/brimload/station.conf" "$prefix_unit"
}
check "cmake --install's unit starts the program under the prefix with the settings there" prefix_unit_names_prefix

finish

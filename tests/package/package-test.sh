#!/usr/bin/env bash
# The Debian package as scripts/package makes it: its contents, dependencies
# and maintainer scripts, then the programs and man pages installed from it
# into a scratch root, upgrading the simulated terminal. Also what
# cmake --install lays out. Prints "N passed, M failed" last; fails on a failure.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
set +e
# man -l renders the pages; groff-base comes with it.
brimload_install man-db groff-base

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
  '-rw-r--r--:usr/share/man/man1/kt7r-sim.1.gz'; do
  check "holds /${entry#*:} (${entry%%:*})" has_entry "${entry%%:*}" "${entry#*:}"
done
check "holds nothing else" test "$(grep -vc '/$' "$tmp/contents")" -eq 5

field() { dpkg-deb -f "$deb" "$1"; }
depends_on() { field Depends | tr ',' '\n' | awk '{ print $1 }' | grep -qxF "$1"; }
for library in libhidapi-hidraw0 libudev1 libssl3 libc6 libstdc++6; do
  check "depends on $library (from the binaries)" depends_on "$library"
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
reload_calls='control --reload-rules
trigger --subsystem-match=hidraw --action=change'
# run_maintainer_script SCRIPT ARGUMENT UDEV_RUNNING UDEVADM_STATUS EXPECTED_CALLS
run_maintainer_script() {
  local script=$1 argument=$2 running=$3 status=$4 expected=$5
  local log="$tmp/udevadm.log"
  : >"$log"
  UDEVADM_LOG="$log" UDEVADM_STATUS="$status" PATH="$tmp/fakebin:$PATH" unshare --mount sh -c '
    mount -t tmpfs tmpfs /run || exit 90
    if [ "$1" = yes ]; then
      mkdir /run/udev &&
        python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")" || exit 91
    fi
    exec "$2" "$3"' sh "$running" "$tmp/control/$script" "$argument" \
    </dev/null >/dev/null 2>&1
  local rc=$?
  [ "$rc" -eq 0 ] && [ "$(cat "$log")" = "$expected" ]
}
check "postinst and postrm are executable" test -x "$tmp/control/postinst" -a -x "$tmp/control/postrm"
if unshare --mount true 2>/dev/null && command -v python3 >/dev/null; then
  while IFS=: read -r script argument running status calls; do
    expected=
    [ "$calls" = reload ] && expected=$reload_calls
    check "$script $argument, udev running: $running, udevadm status $status: ${calls:-no call}" \
      run_maintainer_script "$script" "$argument" "$running" "$status" "$expected"
  done <<'CASES'
postinst:configure:yes:0:reload
postinst:configure:yes:1:reload
postinst:configure:no:0:
postinst:abort-upgrade:yes:0:
postrm:remove:yes:0:reload
postrm:purge:yes:1:reload
postrm:remove:no:0:
postrm:upgrade:yes:0:
CASES
else
  echo "skip maintainer scripts' udev calls: no mount namespace or no python3 here"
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
  share/man/man1/kt7r-sim.1.gz; do
  check "cmake --install puts $file under the prefix" test -f "$tmp/prefix/$file"
done

finish

#!/usr/bin/env bash
# The station page under a careless crowd (not part of CI): the real brimload
# --watch --serve through the test stand-ins to kt7r-sim --usb-bus; once its
# page holds a feed, FLOOD half-open connections reopened as fast as they are
# closed (bench/serve-flood.py) for SECONDS while the page is loaded again and
# again, TERMINALS plugged in meanwhile and upgraded. Then a SIGINT: the time
# the station takes to end. Also brimload's CPU time up to the stop and the
# slowest firmware transfer as kt7r-sim timed it.
#
#   bench/serve-flood.sh [SECONDS [FLOOD [TERMINALS]]]
#
# Defaults: 10 s, 64, 4. BENCH_BUILD names the build tree (default
# build/release, built here).
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"
SECONDS_FLOOD=${1:-10}
FLOOD=${2:-64}
TERMINALS=${3:-4}
head -c 262144 /dev/urandom >"$work/fw.bin"
mkdir -p "$work/received"
mkfifo "$work/sim.in"
exec 7<>"$work/sim.in"
"$BUILD/kt7r-sim" --usb-bus "$work/bus" --out "$work/received" --report-ms 1 <&7 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -qs ready "$work/sim.log" && break; sleep 0.1; done
KT7R_SIM_BUS="$work/bus" LD_LIBRARY_PATH="$BUILD/tests/standin" \
  "$BUILD/brimload" --watch --serve 127.0.0.1:0 "$work/fw.bin" -USB </dev/null >"$work/run.log" 2>&1 &
run_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*station page: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/run.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench: no station page" >&2; cat "$work/run.log" >&2; kill "$run_pid"; exit 1; }
(sleep 1; sim_serials "$TERMINALS" | tr , '\n' | sed 's/^/plug /' >&7) &
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/serve-flood.py" "$port" "$SECONDS_FLOOD" "$FLOOD"
# brimload's CPU time so far (user + system), in seconds.
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$run_pid/stat")
start=$(date +%s.%N)
kill -INT "$run_pid"
wait "$run_pid"
status=$?
echo "cpu=$cpu transfer=$(sed -n 's/.*firmware transfer \([0-9.]*\) ms.*/\1/p' "$work/sim.log" | sort -g | tail -n 1)ms" \
  "stop=$(echo "$start $(date +%s.%N)" | awk '{ printf "%.3f", $2 - $1 }') status=$status" \
  "upgraded=$(ls "$work/received" | wc -l) of $TERMINALS"
exec 7>&-

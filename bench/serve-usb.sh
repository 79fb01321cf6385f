#!/usr/bin/env bash
# The station page while the station runs (not part of CI): the real brimload
# through the test stand-ins to kt7r-sim --usb-bus at 1 ms per report, a
# random firmware of SIZE bytes, every terminal checked to have received it
# whole. One round runs each of these once, RUNS rounds (medians):
#
#   alone     one terminal, -USB, no page
#   parallel  TERMINALS terminals, --parallel, no page
#   serve     the same with --serve 127.0.0.1:PORT, no client
#   curl      the same with 4 SSE clients (curl -sN .../events)
#   curlmany  the same with MANY SSE clients
#   browsers  the same with 4 headless Chromium on the page
#   watch     --watch --serve with 4 headless Chromium on the page; the
#             terminals are plugged in only once every page holds its feed
#
# Reported: the wall time of the whole run against one terminal alone (goal
# at most 1.15), the slowest terminal's firmware transfer as kt7r-sim timed
# it, brimload's CPU time, the CPU time of the server's network thread per
# client, the browsers' CPU time, and the feeds seen held on the port.
#
#   bench/serve-usb.sh [TERMINALS [RUNS [SIZE]]]
#
# Defaults: 8 terminals, 3 runs, 256K (K and M suffixes, binary). SERVE_MANY
# (default 16, the server's limit) sets MANY, SERVE_KINDS (words of the list
# above) the runs, SERVE_BROWSER_FLAGS more Chromium flags. BENCH_BUILD names
# the build tree (default build/release, built here). Needs /usr/bin/chromium,
# ss, jq and /usr/bin/python3.
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"
brimload_install chromium jq iproute2

TERMINALS=${1:-8}
RUNS=${2:-3}
SIZE=$(numfmt --from=iec "${3:-256K}")
MANY=${SERVE_MANY:-16}
BROWSERS=4
PROBE="$BRIMLOAD_ROOT/bench/serve-probe.py"
CHROMIUM=/usr/bin/chromium
[ -x "$CHROMIUM" ] || { echo "bench: $CHROMIUM is missing" >&2; exit 1; }
head -c "$SIZE" /dev/urandom >"$work/fw.bin"

# Everything started here ends with the benchmark: the SSE clients and the
# browsers, each the leader of a session of its own (which also sums up its
# CPU time), and a brimload left running.
client_pids=()
browser_sessions=()
serve_cleanup() {
  set +e
  local pid
  if [ -s "$work/run.pid" ]; then kill "$(cat "$work/run.pid")" 2>/dev/null || true; fi
  for pid in "${client_pids[@]}" "${browser_sessions[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  # Every process of theirs gone before their folders go.
  for pid in "${client_pids[@]}" "${browser_sessions[@]}"; do
    for _ in $(seq 50); do [ -n "$(ps -o pid= -s "$pid")" ] || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  usb_bench_cleanup
}
trap serve_cleanup EXIT
trap 'exit 130' INT TERM HUP

# session_cpu SID...: CPU seconds (user + system) of every process of the
# sessions, the exited ones too once reaped.
session_cpu() {
  /usr/bin/python3 -c '
import os, sys
sessions = {int(s) for s in sys.argv[1:]}
ticks = 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        stat = open("/proc/" + pid + "/stat").read()
    except OSError:
        continue
    fields = stat[stat.rfind(")") + 2:].split()
    if int(fields[3]) in sessions:
        ticks += sum(map(int, fields[11:15]))
print("%.2f" % (ticks / os.sysconf("SC_CLK_TCK")))' "$@"
}
# leader PID: PID once it leads its session (setsid execs in place, but may
# not have made the session yet).
leader() {
  for _ in $(seq 100); do
    [ "$(ps -o sid= -p "$1" | tr -d ' ')" = "$1" ] && { echo "$1"; return; }
    sleep 0.01
  done
  kill "$1" 2>/dev/null || true
  echo "bench: $1 does not lead a session" >&2
  exit 1
}

# A port free now; the station binds it with SO_REUSEADDR, so the same one
# serves every run.
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT/"

# What a browser waits on: it asks for the state until the station answers,
# then opens the page. The station takes the port before it lists the bus,
# so the asking connection waits in the listen queue and is answered the
# moment the station serves.
cat >"$work/loader.html" <<EOF
<!doctype html><title>waiting</title><script>
function Try() {
  fetch('${URL}api/state', {mode: 'no-cors', cache: 'no-store'})
    .then(() => location.replace('$URL'), () => setTimeout(Try, 100));
}
Try();
</script>
EOF

# browser_start N: headless Chromium number N, with a fresh profile.
browser_start() {
  # shellcheck disable=SC2086 # SERVE_BROWSER_FLAGS: words
  setsid "$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/browser$1" --remote-debugging-port=0 ${SERVE_BROWSER_FLAGS:-} about:blank \
    </dev/null >"$work/browser$1.log" 2>&1 &
  browser_sessions+=("$(leader $!)")
  for _ in $(seq 200); do [ -s "$work/browser$1/DevToolsActivePort" ] && break; sleep 0.1; done
  [ -s "$work/browser$1/DevToolsActivePort" ] || { echo "bench: Chromium $1 did not start" >&2; exit 1; }
}
devtools() { echo "http://127.0.0.1:$(head -n 1 "$work/browser$1/DevToolsActivePort")/json"; }
# page_field N FIELD: FIELD (title, url) of browser N's pages, one a line.
page_field() { curl -s "$(devtools "$1")/list" | jq -r ".[] | select(.type == \"page\") | .$2"; }

# browsers_open URL TITLE: every browser's one page is URL, titled TITLE.
browsers_open() {
  local i id old
  for i in $(seq "$BROWSERS"); do
    old=$(curl -s "$(devtools "$i")/list" | jq -r '.[] | select(.type == "page") | .id')
    curl -s -X PUT "$(devtools "$i")/new?$1" >/dev/null
    for id in $old; do curl -s "$(devtools "$i")/close/$id" >/dev/null; done
  done
  for i in $(seq "$BROWSERS"); do
    for _ in $(seq 100); do [ "$(page_field "$i" title)" = "$2" ] && break; sleep 0.1; done
    [ "$(page_field "$i" title)" = "$2" ] || { echo "bench: browser $i does not show $1" >&2; exit 1; }
  done
}
# browsers_arm: every browser waits for the station, otherwise idle (the
# closed pages' processes gone).
browsers_arm() {
  browsers_open "file://$work/loader.html" waiting
  sleep 2
}
# browsers_disarm: no page of a station that ended, which would come back
# to the next station on the port by itself.
browsers_disarm() { browsers_open about:blank about:blank; }

# browsers_check: every page shows the station's end state (its title counts
# the terminals done), drawn from the feed.
browsers_check() {
  local i title
  for i in $(seq "$BROWSERS"); do
    title=$(page_field "$i" title)
    case "$title" in
      "$TERMINALS of $TERMINALS done"*) ;;
      *) echo "bench: browser $i shows \"$title\" at $(page_field "$i" url)" >&2; exit 1 ;;
    esac
  done
}

# clients_start COUNT: COUNT SSE clients, started once the station has the
# port; each writes its CPU time (bash's times: its own, then its
# children's) as it ends.
clients_start() {
  local i
  client_pids=()
  for i in $(seq "$1"); do
    setsid bash -c 'curl -sN -o "$1.events" "$2" || true; times >"$1.cpu"' client "$work/client$i" "${URL}events" </dev/null &
    client_pids+=("$(leader $!)")
  done
}
# clients_cpu: the CPU seconds of the clients, all together.
clients_cpu() {
  cat "$work"/client*.cpu | tr -s ' ms' '   ' | awk '{ t += $1 * 60 + $2 + $3 * 60 + $4 } END { printf "%.3f\n", t }'
}
clients_wait() {
  wait "${client_pids[@]}" || true
  client_pids=()
}
# events_per_second WALL: states each client took per second, the median.
events_per_second() {
  local file
  for file in "$work"/client*.events; do
    [ -e "$file" ] || continue
    { grep -c '^event: state' "$file" || true; } | awk -v w="$1" '{ printf "%.2f\n", $1 / w }'
  done | median
  rm -f "$work"/client*.events "$work"/client*.cpu
}



# probe ARGS...: brimload with ARGS on the simulated bus under serve-probe.py.
probe() {
  KT7R_SIM_BUS="$work/bus" LD_LIBRARY_PATH="$BUILD/tests/standin" /usr/bin/python3 "$PROBE" "$work/run" "$@"
  rm -f "$work/run.pid"
}
probe_check() {
  grep -q ' status=0 \|^status=0 ' "$work/run" || {
    tail -c 400 "$work/run.log" >&2
    echo "bench: brimload failed: $(cat "$work/run")" >&2
    exit 1
  }
}

# one_run KIND: one run of KIND; appends "key=value ..." to $work/KIND.
one_run() {
  local kind=$1 count=$TERMINALS clients=0 browsers=0 extra=""
  local serve=(--serve "127.0.0.1:$PORT")
  case "$kind" in
    alone) count=1 serve=() ;;
    parallel) serve=() ;;
    curl) clients=$BROWSERS ;;
    curlmany) clients=$MANY ;;
    browsers | watch) browsers=1 ;;
  esac
  if [ "$browsers" = 1 ]; then browsers_arm; fi
  local load before=0
  load=$(cut -d ' ' -f 1 /proc/loadavg)
  rm -f "$work/run" "$work/run.log" "$work/run.pid"
  if [ "$kind" = watch ]; then
    watch_run
  else
    # The simulator serves until stopped: once it is gone, the stand-in's
    # device-change descriptor stays readable and brimload's bus watcher
    # would spin on it until the end of the run.
    sim_start "$count" --report-ms 1
    if [ "$browsers" = 1 ]; then before=$(session_cpu "${browser_sessions[@]}"); fi
    if [ "$kind" = alone ]; then
      probe -- "$BUILD/brimload" "$work/fw.bin" -USB &
    else
      probe --port "$PORT" -- "$BUILD/brimload" --parallel "${serve[@]}" "$work/fw.bin" -USB &
    fi
    local probe_pid=$!
    if [ "$clients" -gt 0 ]; then
      # The port is the station's (it lists the bus before it serves): a
      # client started now waits in the listen queue, its start-up in the
      # listing's pause.
      for _ in $(seq 500); do grep -qs 'station page:' "$work/run.log" && break; sleep 0.01; done
      clients_start "$clients"
    fi
    wait "$probe_pid"
    if [ "$browsers" = 1 ]; then extra="clients=$BROWSERS browsercpu=$(echo "$before $(session_cpu "${browser_sessions[@]}")" | awk '{ print $2 - $1 }')"; fi
    probe_check
    sim_written "$count"
    sim_stop
  fi
  check_received "$work/fw.bin" "$count"
  if [ "$browsers" = 1 ]; then
    browsers_check
    browsers_disarm
  fi
  if [ "$clients" -gt 0 ]; then
    clients_wait
    extra="clients=$clients clientcpu=$(clients_cpu) events=$(events_per_second "$(sed 's/.* wall=\([0-9.]*\).*/\1/' "$work/run")")"
  fi
  echo "$(cat "$work/run") transfer=$(slowest_transfer) load=$load $extra" >>"$work/$kind"
}

# watch_run: --watch --serve on an empty bus; once the browsers' pages hold
# their feeds, all the terminals are plugged in at once; the station is
# stopped (SIGINT) once kt7r-sim has had them all, then the simulator.
watch_run() {
  rm -rf "$work/received" "$work/sim.log" "$work/feeds"
  mkdir -p "$work/received"
  rm -f "$work/sim.in"
  mkfifo "$work/sim.in"
  exec 7<>"$work/sim.in"
  "$BUILD/kt7r-sim" --usb-bus "$work/bus" --out "$work/received" --report-ms 1 <&7 >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do grep -qs ready "$work/sim.log" && break; sleep 0.1; done
  probe --port "$PORT" --feeds "$work/feeds" -- \
    "$BUILD/brimload" --watch --serve "127.0.0.1:$PORT" "$work/fw.bin" -USB &
  local probe_pid=$! held=0
  for _ in $(seq 300); do
    [ "$(cat "$work/feeds" 2>/dev/null)" = "$BROWSERS" ] && held=$((held + 1)) || held=0
    [ "$held" -ge 4 ] && break  # a second of samples, every feed held
    sleep 0.25
  done
  [ "$held" -ge 4 ] || { echo "bench: the browsers' pages did not hold their feeds" >&2; exit 1; }
  sim_serials "$TERMINALS" | tr , '\n' | sed 's/^/plug /' >&7
  sim_written "$TERMINALS"
  kill -INT "$(cat "$work/run.pid")"
  wait "$probe_pid"
  exec 7>&-
  sim_stop
  probe_check
}

echo "firmware $SIZE bytes, $TERMINALS terminals, $RUNS rounds; load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
for i in $(seq "$BROWSERS"); do browser_start "$i"; done
KINDS=${SERVE_KINDS:-alone parallel serve curl curlmany browsers watch}
for _ in $(seq "$RUNS"); do
  for kind in $KINDS; do one_run "$kind"; done
done
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# per_run KIND ACTION: the awk ACTION on each of KIND's runs, its fields in v.
per_run() { awk "{ delete v; for (i = 1; i <= NF; i++) { split(\$i, kv, \"=\"); v[kv[1]] = kv[2] } $2 }" "$work/$1"; }
# med: the median of the lines read, "-" for none.
med() { awk '{ print } END { if (NR == 0) print "-" }' | { read -r first; if [ "$first" = - ]; then echo -; else { echo "$first"; cat; } | median; fi; }; }
runs() { tr '\n' ' ' | sed 's/ $//'; }
ratio() { awk -v p="$1" -v a="$2" 'BEGIN { if (p == "-") print "-"; else printf "%.3f\n", p / a }'; }

alone=$(per_run alone 'print v["wall"]' | med)
alone_transfer=$(per_run alone 'print v["transfer"]' | med)
echo
printf '%-9s %-20s %6s %6s | %8s %6s | %7s | %7s | %-8s %-17s | %6s | %s\n' "" "wall (s)" median ratio transfer ratio "CPU (s)" "net" feeds "owners" clients load
for kind in $KINDS; do
  wall=- walls=-
  if [ "$kind" != watch ]; then
    wall=$(per_run "$kind" 'print v["wall"]' | med)
    walls=$(per_run "$kind" 'print v["wall"]' | runs)
  fi
  transfer=$(per_run "$kind" 'print v["transfer"]' | med)
  printf '%-9s %-20s %6s %6s | %8s %6s | %7s | %7s | %-8s %-17s | %6s | %s\n' "$kind" "$walls" "$wall" "$(ratio "$wall" "$alone")" \
    "$transfer" "$(ratio "$transfer" "$alone_transfer")" \
    "$(per_run "$kind" 'printf "%.3f\n", v["user"] + v["sys"]' | med)" \
    "$(per_run "$kind" 'if (v["netspan"] > 0) printf "%.3f\n", v["net"] / v["netspan"] * 1000' | med)" \
    "$(per_run "$kind" 'if ("feedsmin" in v) print v["feedsmin"] "/" v["feeds"]' | runs)" \
    "$(per_run "$kind" 'if ("owners" in v) print v["owners"]' | sort -u | runs)" \
    "$(per_run "$kind" 'c = ("browsercpu" in v) ? v["browsercpu"] : ("clientcpu" in v) ? v["clientcpu"] : ""
                         if (c != "") printf "%.1f\n", c / v["clients"] / v["wall"] * 100' | med)" \
    "$(per_run "$kind" 'print v["load"]' | runs)"
done
cat <<EOF
  wall: the whole run, start to exit; ratio: against one terminal alone (goal <= 1.15)
  transfer: the slowest terminal's firmware transfer, header to last answer, as kt7r-sim timed it
  CPU: brimload's, user + system; net: the server's network thread, ms of CPU per second served
  feeds: per run, the fewest feeds that took states between two samples / the feeds held
  owners: the processes at the client end of the port's connections; clients: each client's CPU,
  % of one core over the run (a browser: all its processes); load: 1-minute load average before each run
EOF
echo

# Per client: the network thread's CPU and brimload's, against the run without one.
net_rate() { per_run "$1" 'if (v["netspan"] > 0) print v["net"] / v["netspan"] * 1000' | med; }
cpu_rate() { per_run "$1" 'print (v["user"] + v["sys"]) / v["wall"] * 1000' | med; }
case " $KINDS " in
  *" serve "*)
    for kind in curl curlmany browsers; do
      case " $KINDS " in *" $kind "*) ;; *) continue ;; esac
      clients=$(per_run "$kind" 'print v["clients"]' | sed -n 1p)
      awk -v k="$kind" -v n="$clients" -v net0="$(net_rate serve)" -v netn="$(net_rate "$kind")" \
        -v cpu0="$(cpu_rate serve)" -v cpun="$(cpu_rate "$kind")" 'BEGIN {
        printf "%-8s %2d clients: network thread %.3f ms/s (none: %.3f), %.4f ms per client per second;", k, n, netn, net0, (netn - net0) / n
        printf " brimload %.1f ms/s (none: %.1f), %.3f ms per client per second\n", cpun, cpu0, (cpun - cpu0) / n }'
    done
    ;;
esac
for kind in curl curlmany; do
  case " $KINDS " in *" $kind "*) echo "$kind: states taken per client per second: $(per_run "$kind" 'print v["events"]' | runs)" ;; esac
done
echo
echo "runs:"
for kind in $KINDS; do sed "s/^/$kind /" "$work/$kind"; done

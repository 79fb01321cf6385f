#!/usr/bin/env bash
# The station's /metrics under scraping (not part of CI): the real brimload
# --parallel --serve 127.0.0.1:PORT through the test stand-ins to kt7r-sim
# --usb-bus at 1 ms per report, TERMINALS terminals, a random firmware of
# SIZE bytes, every terminal checked to have received it whole. One round
# runs each of these once, RUNS rounds (medians):
#
#   unscraped  no client
#   scraped    bench/metrics-scrape.py GETs /metrics every 62.5 ms (16 a
#              second, on a fixed schedule) from the station's first answer
#              to its end, and times each scrape
#
# Reported: the slowest terminal's firmware transfer as kt7r-sim timed it
# and the wall time of the whole run, scraped against unscraped (goal at
# most 1.02), and the median terminal's transfer; one scrape's latency,
# connect to the last byte (median, 99th percentile, max, over every scrape
# of every round and over those with every terminal under way; the first
# scrape, queued until the station served, apart), the size of the text,
# the scrape rate, and brimload's CPU time.
#
#   bench/metrics-scrape.sh [TERMINALS [RUNS [SIZE]]]
#
# Defaults: 64 terminals, 3 rounds, 256K (K and M suffixes, binary).
# SCRAPE_MS (default 62.5) sets the scrape interval. BENCH_BUILD names the
# build tree (default build/release, built here). Needs /usr/bin/python3.
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"

TERMINALS=${1:-64}
RUNS=${2:-3}
SIZE=$(numfmt --from=iec "${3:-256K}")
SCRAPE_MS=${SCRAPE_MS:-62.5}
PROBE="$BRIMLOAD_ROOT/bench/serve-probe.py"
SCRAPER="$BRIMLOAD_ROOT/bench/metrics-scrape.py"
head -c "$SIZE" /dev/urandom >"$work/fw.bin"

# The scraper and a brimload left running end with the benchmark.
scraper_pid=
scrape_cleanup() {
  set +e
  if [ -s "$work/run.pid" ]; then kill "$(cat "$work/run.pid")" 2>/dev/null || true; fi
  if [ -n "$scraper_pid" ]; then
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
  fi
  usb_bench_cleanup
}
trap scrape_cleanup EXIT
trap 'exit 130' INT TERM HUP

# A port free now; the station binds it with SO_REUSEADDR, so the same one
# serves every run.
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# median_transfer: the median terminal's firmware transfer, in seconds.
median_transfer() {
  sed -n 's/.*firmware transfer \([0-9.]*\) ms.*/\1/p' "$work/sim.log" | median | awk '{ print $1 / 1000 }'
}

# one_run KIND ROUND: one run of KIND; appends "key=value ..." to $work/KIND,
# and the scrapes of a scraped run to $work/scrapes.ROUND.
one_run() {
  local kind=$1 round=$2 load
  load=$(cut -d ' ' -f 1 /proc/loadavg)
  rm -f "$work/run" "$work/run.log" "$work/run.pid"
  # The simulator serves until stopped (see bench/serve-usb.sh).
  sim_start "$TERMINALS" --report-ms 1
  if [ "$kind" = scraped ]; then
    # Started first: it waits, refused, until the station answers.
    /usr/bin/python3 "$SCRAPER" "$work/scrapes.$round" "$PORT" "$SCRAPE_MS" &
    scraper_pid=$!
  fi
  KT7R_SIM_BUS="$work/bus" LD_LIBRARY_PATH="$BUILD/tests/standin" /usr/bin/python3 "$PROBE" "$work/run" -- \
    "$BUILD/brimload" --parallel --serve "127.0.0.1:$PORT" "$work/fw.bin" -USB
  rm -f "$work/run.pid"
  grep -q '^status=0 ' "$work/run" || {
    tail -c 400 "$work/run.log" >&2
    echo "bench: brimload failed: $(cat "$work/run")" >&2
    exit 1
  }
  local extra=""
  if [ "$kind" = scraped ]; then
    # It has seen the refusal of the ended station by now, or ends here.
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=
    extra="scrapes=$(wc -l <"$work/scrapes.$round") failed=$(grep -Evc ' (ok|queued)$' "$work/scrapes.$round" || true)"
  fi
  sim_written "$TERMINALS"
  sim_stop
  check_received "$work/fw.bin" "$TERMINALS"
  echo "$(cat "$work/run") transfer=$(slowest_transfer) mediantransfer=$(median_transfer) load=$load $extra" >>"$work/$kind"
}

echo "firmware $SIZE bytes, $TERMINALS terminals, $RUNS rounds, a scrape every $SCRAPE_MS ms; load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
for round in $(seq "$RUNS"); do
  for kind in unscraped scraped; do one_run "$kind" "$round"; done
done
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# per_run KIND ACTION: the awk ACTION on each of KIND's runs, its fields in v.
per_run() { awk "{ delete v; for (i = 1; i <= NF; i++) { split(\$i, kv, \"=\"); v[kv[1]] = kv[2] } $2 }" "$work/$1"; }
runs() { tr '\n' ' ' | sed 's/ $//'; }
# stats: "median p99 max count" of the numbers read (p99: nearest rank).
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - - 0"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    r = int(NR * 0.99); if (r < NR * 0.99) r++; if (r < 1) r = 1
    printf "%.2f %.2f %.2f %d\n", m, v[r], v[NR], NR }'
}

echo
printf '%-10s %-26s %7s | %-26s %7s | %7s | %s\n' "" "transfer (s)" median "wall (s)" median "CPU (s)" load
for kind in unscraped scraped; do
  printf '%-10s %-26s %7s | %-26s %7s | %7s | %s\n' "$kind" \
    "$(per_run "$kind" 'print v["transfer"]' | runs)" "$(per_run "$kind" 'print v["transfer"]' | median)" \
    "$(per_run "$kind" 'print v["wall"]' | runs)" "$(per_run "$kind" 'print v["wall"]' | median)" \
    "$(per_run "$kind" 'printf "%.3f\n", v["user"] + v["sys"]' | median)" \
    "$(per_run "$kind" 'print v["load"]' | runs)"
done
awk -v t0="$(per_run unscraped 'print v["transfer"]' | median)" -v t1="$(per_run scraped 'print v["transfer"]' | median)" \
  -v w0="$(per_run unscraped 'print v["wall"]' | median)" -v w1="$(per_run scraped 'print v["wall"]' | median)" \
  -v m0="$(per_run unscraped 'print v["mediantransfer"]' | median)" -v m1="$(per_run scraped 'print v["mediantransfer"]' | median)" \
  'BEGIN { printf "scraped / unscraped: transfer %.3f, wall %.3f (goal <= 1.02); the median terminal'"'"'s transfer %.4f s / %.4f s = %.3f\n", t1 / t0, w1 / w0, m1, m0, m1 / m0 }'
# Per round too: each scraped run against the unscraped one just before it.
paste -d ' ' <(per_run unscraped 'print v["transfer"], v["wall"]') <(per_run scraped 'print v["transfer"], v["wall"]') |
  awk '{ printf "round %d: transfer %.3f, wall %.3f\n", NR, $3 / $1, $4 / $2 }'

echo
cat "$work"/scrapes.* >"$work/scrapes"
read -r med p99 max count < <(awk '$5 == "ok" { print $2 }' "$work/scrapes" | stats)
echo "one scrape, connect to the last byte: median $med ms, 99th percentile $p99 ms, max $max ms ($count scrapes)"
read -r med p99 max count < <(awk -v n="$TERMINALS" '$5 == "ok" && $4 == n { print $2 }' "$work/scrapes" | stats)
echo "  with all $TERMINALS under way: median $med ms, 99th percentile $p99 ms, max $max ms ($count scrapes)"
for round in $(seq "$RUNS"); do
  read -r med _ max count < <(awk '$5 == "ok" { print $2 }' "$work/scrapes.$round" | stats)
  echo "  round $round: median $med ms, max $max ms ($count scrapes)"
done
echo "  the first, queued until the station served: $(awk '$5 == "queued" { print $2 }' "$work/scrapes" | runs) ms"
echo "size of the text: $(awk '$5 == "ok" { print $3 }' "$work/scrapes" | sort -n | uniq | runs) bytes"
rates=$(for round in $(seq "$RUNS"); do awk '{ n++; t = $1 } END { printf "%.2f\n", (n - 1) / t }' "$work/scrapes.$round"; done | runs)
echo "scrapes per second, from the station's first answer to its end: $rates; failed: $(per_run scraped 'print v["failed"]' | runs)"
echo
echo "runs:"
for kind in unscraped scraped; do sed "s/^/$kind /" "$work/$kind"; done

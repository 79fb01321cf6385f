#!/usr/bin/env bash
# Upgrades over a noisy line (not part of CI): the real brimload and kt7r-sim
# over a pseudo-terminal, a 40 KiB random firmware, kt7r-sim's noise on both
# directions. For each bit error rate it counts the upgrades, the successes
# the host reported, its resends, the firmware stored damaged while both sides
# said success, successes the terminal did not have, damage kt7r-sim did not
# report, hangs and crashes.
#
#   bench/noisy-line.sh [RUNS_AT_1e-4 [RUNS_AT_1e-5]]     (default 120 and 800)
#
# NOISE_JOBS pairs run side by side (default 4: they mostly wait on time-outs).
# Each byte is also lost, and a random byte put before it, with half the bit
# error rate each: a bit error in a start bit makes a UART lose its framing.
# Run k of a rate uses --seed k; the interleaving of the two directions follows
# the host's timing, so a run is close to, not exactly, repeatable.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
brimload_install
BUILD=${NOISE_BUILD:-$BRIMLOAD_ROOT/build/release}
brimload_build "$BUILD" Release "" brimload kt7r-sim >/dev/null

RUNS_HIGH=${1:-120}
RUNS_LOW=${2:-800}
JOBS=${NOISE_JOBS:-4}
work=$(mktemp -d /tmp/brimload-noise.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
head -c 40960 /dev/urandom >"$work/fw.bin"

# one_upgrade DIR BER SEED: one upgrade; prints its record:
# seed host_rc success resends sim_rc whole damaged differs seconds
one_upgrade() {
  local dir=$1 ber=$2 seed=$3
  local half
  half=$(awk -v b="$ber" 'BEGIN { printf "%g", b / 2 }')
  rm -f "$dir/rx.bin" "$dir/sim.out"
  timeout -s KILL 600 "$BUILD/kt7r-sim" --link "$dir/tty" --out "$dir/rx.bin" --count 1 --expect "$work/fw.bin" \
    --seed "$seed" --bit-error-rate "$ber" --drop-rate "$half" --insert-rate "$half" >"$dir/sim.out" 2>/dev/null &
  local sim=$!
  for _ in $(seq 100); do grep -q ready "$dir/sim.out" 2>/dev/null && break; sleep 0.05; done
  local t0 host_rc=0 sim_rc=0
  t0=$(date +%s.%N)
  BRIMLOAD_COM3="$dir/tty" timeout -s KILL 300 "$BUILD/brimload" "$work/fw.bin" -COM3 \
    </dev/null >"$dir/host.out" 2>"$dir/host.err" || host_rc=$?
  wait "$sim" || sim_rc=$?
  local success=0 resends=0 whole=0 damaged=0 differs=0
  grep -q '^Success !!!$' "$dir/host.out" && success=1
  resends=$(grep -o '[0-9]* resends' "$dir/host.err" | grep -o '[0-9]*' || echo 0)
  grep -q ', firmware received whole' "$dir/sim.out" && whole=1
  grep -q ', firmware DAMAGED' "$dir/sim.out" && damaged=1
  [ -f "$dir/rx.bin" ] && ! cmp -s "$work/fw.bin" "$dir/rx.bin" && differs=1
  echo "$seed $host_rc $success $resends $sim_rc $whole $damaged $differs $(awk -v t="$t0" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - t }')"
}

# summarise BER FILE: the counts of the records in FILE.
summarise() {
  awk -v ber="$1" '
    { n++; ok += $3; res += $4; secs += $9
      if ($2 == 124 || $2 == 137 || $5 == 124 || $5 == 137) hang++
      else if ($2 > 128 || $5 > 128) crash++
      if ($3 && $7) dmg++
      if ($3 && !$6) false_ok++
      if ($6 && !$7 && $8) silent++
      if (!$3 && $6) whole_failed++ }
    END {
      printf "bit error rate %s: %d upgrades, %d successes reported by the host (%d failures), %d resends in the successes (%.1f per upgrade),\n", ber, n, ok, n - ok, res, ok ? res / ok : 0
      printf "  %d stored DAMAGED while both sides said success (%.1f %% of the upgrades), %d successes the terminal did not have, %d unreported damage,\n", dmg, 100 * dmg / n, false_ok, silent
      printf "  %d failures whose firmware the terminal had whole, %d hangs, %d crashes; mean %.1f s an upgrade\n", whole_failed, hang, crash, secs / n
    }' "$2"
}

# measure BER RUNS: RUNS upgrades in JOBS lanes.
measure() {
  local ber=$1 runs=$2 lane
  : >"$work/$ber.txt"
  for lane in $(seq 0 $((JOBS - 1))); do
    (
      mkdir -p "$work/lane$lane"
      for ((k = lane + 1; k <= runs; k += JOBS)); do one_upgrade "$work/lane$lane" "$ber" "$k"; done >>"$work/$ber.txt"
    ) &
  done
  wait
  summarise "$ber" "$work/$ber.txt"
}

echo "noisy line: 40 KiB firmware, $JOBS pairs side by side"
for pass in "1e-4 $RUNS_HIGH" "1e-5 $RUNS_LOW"; do
  set -- $pass
  start=$SECONDS
  measure "$1" "$2"
  echo "  ($((SECONDS - start)) s)"
done

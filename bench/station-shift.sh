#!/usr/bin/env bash
# A station's shift, compressed (not part of CI): eight ports plugged and
# unplugged as fast as their terminals finish, with refusing, silent,
# self-unplugging and unopenable terminals, for ten minutes; then SIGTERM.
# Records per plug-in, memory, descriptors and threads at the start and the
# end, the page's latency. Figures in docs/performance.md.
#
#   bench/station-shift.sh [SECONDS [PORTS [SIZE]]]
#
# Defaults: 600 s, 8 ports, a 64K firmware (K and M suffixes, binary).
# BENCH_BUILD names the build tree (default build/release, built here).
source "$(dirname "${BASH_SOURCE[0]}")/usb-sim.sh"

SECONDS_SHIFT=${1:-600}
PORTS=${2:-8}
SIZE=$(numfmt --from=iec "${3:-64K}")
head -c "$SIZE" /dev/urandom >"$work/fw.bin"
/usr/bin/python3 "$BRIMLOAD_ROOT/bench/station-shift.py" "$BUILD" "$work" "$SECONDS_SHIFT" "$PORTS" "$work/fw.bin"

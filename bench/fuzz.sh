#!/usr/bin/env bash
# Fuzzes every target for SECONDS (default 600) from its corpus, at most
# BRIMLOAD_FUZZ_JOBS at once (default 7: the machine is shared), and prints a
# line per target: executions, executions per second, libFuzzer's coverage
# (cov: edges, ft: features), the corpus it grew to and the inputs that
# crashed or broke a property. Not part of CI; the figures are in
# docs/fuzzing.md.
set -euo pipefail
seconds=${1:-600}
export BRIMLOAD_FUZZ_JOBS=${BRIMLOAD_FUZZ_JOBS:-7}
exec "$(dirname "${BASH_SOURCE[0]}")/../tests/fuzz/run-fuzzers" --report "$seconds"

# Sourced by the system tests: their check lines and their closing count.
# Set before sourcing: CHECKS_STATE, a folder that keeps the counts, so that a
# test run again after a reboot goes on counting; CHECKS_KEEP, a folder whose
# files finish copies into the machine's output folder for the host.
passed=0
failed=0
if [ -n "${CHECKS_STATE:-}" ]; then
  mkdir -p "$CHECKS_STATE"
  passed=$(cat "$CHECKS_STATE/passed" 2>/dev/null || echo 0)
  failed=$(cat "$CHECKS_STATE/failed" 2>/dev/null || echo 0)
fi
# check NAME COMMAND...: one case, passed when the command succeeds.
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
  if [ -n "${CHECKS_STATE:-}" ]; then
    echo "$passed" >"$CHECKS_STATE/passed"
    echo "$failed" >"$CHECKS_STATE/failed"
  fi
  return 0
}
note() { echo "note: $*"; }
# finish: the closing count; the test's status is whether every check passed.
finish() {
  [ -n "${CHECKS_KEEP:-}" ] && cp -r "$CHECKS_KEEP/." "${BRIMLOAD_MACHINE_OUT:?}/" 2>/dev/null
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
# wait_until SECONDS COMMAND...: until the command succeeds, every 0.2 s.
wait_until() {
  local i limit=$(($1 * 5))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

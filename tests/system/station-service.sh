#!/usr/bin/env bash
# run-all: on the host
# The station service under real systemd with terminals on the kernel's USB:
# runs tests/system/in-machine/station-service.sh in the test machine (see
# there for what it checks) with the machine's port 8080 forwarded to a free
# port here, and answers its requests for the station's page from this side
# of the forward, as a plant's system reads a station: the machine's script
# writes host-request.NAME (one page path a line) into its share and waits
# for host-reply.NAME/done; each answer is host-reply.NAME/N, with N.status
# "CURL_EXIT HTTP_CODE". Run by tests/system/run-all, or alone:
#
#   tests/system/station-service.sh
#
# (BRIMLOAD_MACHINE_DEB, BRIMLOAD_MACHINE_SIM_BUILD as for run-in-machine.)
# The machine's checks end with "N passed, M failed"; the status is the
# machine script's.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
set +e
system="$BRIMLOAD_ROOT/tests/system"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') || exit 1
share=$(mktemp -d "${TMPDIR:-/tmp}/brimload-station-service.XXXXXX") || exit 1
machine_pid=
answer_pid=
cleanup() {
  [ -n "$answer_pid" ] && kill -TERM "$answer_pid" 2>/dev/null
  [ -n "$machine_pid" ] && kill -TERM "$machine_pid" 2>/dev/null && wait "$machine_pid"
  rm -rf "$share"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Answers each request once. Names and paths come from the machine: only a
# plain name and a page path of plain characters are taken.
answer_requests() {
  local request name reply path n
  for request in "$share"/files/host-request.*; do
    [ -f "$request" ] || continue
    name=${request##*/host-request.}
    [[ "$name" =~ ^[a-z0-9-]{1,32}$ ]] || continue
    reply=$share/files/host-reply.$name
    [ -e "$reply/done" ] && continue
    mkdir -p "$reply"
    n=0
    while IFS= read -r path && [ "$n" -lt 16 ]; do
      n=$((n + 1))
      if [[ "$path" =~ ^/[A-Za-z0-9/_.?=\&-]{0,200}$ ]]; then
        code=$(curl -sS --max-time 20 -o "$reply/$n" -w '%{http_code}' "http://127.0.0.1:$port$path" 2>"$reply/$n.err")
        echo "$? $code" >"$reply/$n.status"
      else
        echo "refused" >"$reply/$n.status"
      fi
    done <"$request"
    : >"$reply/done"
  done
}

"$system/run-in-machine" --forward "$port:8080" --share "$share" \
  "$system/in-machine/station-service.sh" </dev/null &
machine_pid=$!
# Until the machine ends: run-in-machine bounds the whole run (its --timeout).
(while :; do answer_requests; sleep 0.2; done) &
answer_pid=$!
wait "$machine_pid"
status=$?
machine_pid=
kill -TERM "$answer_pid" 2>/dev/null
wait "$answer_pid" 2>/dev/null
exit "$status"

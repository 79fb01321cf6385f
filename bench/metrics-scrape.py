#!/usr/bin/python3
# The scraper of bench/metrics-scrape.sh: GETs /metrics every INTERVAL_MS on
# a fixed schedule (a scrape that overruns its turn skips the turns it
# missed), from the station's first answer until the station refuses the
# connection or SIGTERM comes:
#
#   metrics-scrape.py OUT PORT [INTERVAL_MS]
#
# Writes to OUT one line per scrape: seconds since the first, the latency in
# ms (connect to the last byte of the answer, the server closes after it),
# the size of the body in bytes, the value of brimload_upgrades_in_progress,
# and "ok" or why it failed. Connections refused before the first answer are
# the station not serving yet and are not scrapes; the first answer is
# "queued": its connection waited in the listen queue until the station
# served (the station takes the port before it lists the bus).
import re
import signal
import socket
import sys
import time

TIMEOUT_S = 5.0
IN_PROGRESS = re.compile(rb"^brimload_upgrades_in_progress (\d+)$", re.M)


class Stop(Exception):
    pass


def OnTerm(nSignal, frame):
    raise Stop()


def Scrape(nPort):
    """(latency ms, body bytes, in progress, verdict); raises ConnectionRefusedError."""
    tStart = time.perf_counter()
    with socket.create_connection(("127.0.0.1", nPort), timeout=TIMEOUT_S) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    dLatency = (time.perf_counter() - tStart) * 1000
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        return dLatency, len(body), -1, "status:" + head.split(b"\r\n")[0].decode(errors="replace").replace(" ", "_")
    match = IN_PROGRESS.search(body)
    return dLatency, len(body), int(match.group(1)) if match else -1, "ok" if match else "unparsed"


def main():
    strOut, nPort = sys.argv[1], int(sys.argv[2])
    dInterval = (float(sys.argv[3]) if len(sys.argv) > 3 else 62.5) / 1000
    signal.signal(signal.SIGTERM, OnTerm)
    lines = []
    tFirst = None
    try:
        # Until the station answers: a refusal is the port not taken yet.
        while tFirst is None:
            try:
                result = Scrape(nPort)
            except ConnectionRefusedError:
                time.sleep(0.01)
                continue
            tFirst = time.monotonic()
            # It waited in the listen queue until the station served: not one scrape's time.
            lines.append((0.0,) + result[:3] + ("queued" if result[3] == "ok" else result[3],))
        nTurn = 1
        while True:
            tNext = tFirst + nTurn * dInterval
            tNow = time.monotonic()
            if tNext > tNow:
                time.sleep(tNext - tNow)
            else:
                nTurn += int((tNow - tNext) / dInterval)  # the turns missed
            tAt = time.monotonic() - tFirst
            try:
                result = Scrape(nPort)
            except ConnectionRefusedError:
                break  # the station has ended
            except OSError as error:
                result = (float("nan"), 0, -1, type(error).__name__)
            lines.append((tAt,) + result)
            nTurn += 1
    except Stop:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(strOut, "w") as file:
        for tAt, dLatency, nSize, nInProgress, strVerdict in lines:
            file.write("%.4f %.3f %d %d %s\n" % (tAt, dLatency, nSize, nInProgress, strVerdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())

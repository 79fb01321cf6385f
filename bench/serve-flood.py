#!/usr/bin/python3
# The station page under a careless crowd, from outside (for
# bench/serve-flood.sh): FLOOD connections that send half a request and then
# nothing, each opened again as soon as the server closes it, while a feed
# (/events) is held and the page (/) is loaded again and again.
#
#   serve-flood.py PORT SECONDS [FLOOD]
#
# Prints one line of "key=value" fields: loads, failed (not 200 or not
# answered within 10 s), p50, p95, max (seconds per load, connect to the
# whole answer), closed (half-open connections the server closed), feed
# (states the feed took during the flood), feedopen (1: still open after).
import selectors
import socket
import sys
import threading
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
flood = int(sys.argv[3]) if len(sys.argv) > 3 else 64
HALF = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
stop = threading.Event()
closed = 0


def open_half(sel):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(HALF)
    except OSError:
        s.close()
        time.sleep(0.01)  # refused for a moment: not in a spin
        return
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)


def run_flood():
    global closed
    sel = selectors.DefaultSelector()
    for _ in range(flood):
        open_half(sel)
    while not stop.is_set():
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            sel.unregister(s)
            s.close()
            closed += 1
            open_half(sel)
        while len(sel.get_map()) < flood and not stop.is_set():
            open_half(sel)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


feed_states = 0
feed_open = True


def run_feed(s):
    global feed_states, feed_open
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if not data:
            feed_open = False
            return
        feed_states += data.count(b"event: state\n")


def load():
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
    except OSError:
        reply = b""
    finally:
        s.close()
    return time.monotonic() - t0, reply.startswith(b"HTTP/1.1 200 ")


feed = socket.create_connection(("127.0.0.1", port), timeout=10)
feed.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
threads = [threading.Thread(target=run_flood), threading.Thread(target=run_feed, args=(feed,))]
for t in threads:
    t.start()
time.sleep(0.2)
times = []
failed = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    elapsed, ok = load()
    times.append(elapsed)
    failed += 0 if ok else 1
    time.sleep(0.02)
stop.set()
for t in threads:
    t.join()
feed.close()
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"loads={len(times)} failed={failed} p50={pick(0.5):.4f} p95={pick(0.95):.4f} max={times[-1]:.4f} "
      f"closed={closed} feed={feed_states} feedopen={1 if feed_open else 0}")

#!/usr/bin/python3
# A station's shift, compressed (bench/station-shift.sh runs it; not part of
# CI): the real brimload --watch --serve --log on kt7r-sim's simulated bus,
# PORTS ports each plugged with the next terminal as soon as the one there has
# its record, for SECONDS. Most terminals take the firmware; some refuse it,
# fall silent, unplug themselves mid-transfer (the first plug-in of each such
# serial; later ones take the firmware) or cannot be opened at all (EIO).
# Then SIGTERM, as a service manager stops it.
#
#   station-shift.py BUILD WORK SECONDS PORTS FIRMWARE
#
# Prints one "key: value" line each: plug-ins and records (by kind and
# outcome), plug-ins without exactly one record, refused opens per EIO
# plug-in, brimload's memory, descriptors and threads at the start and end,
# and the page's latency (GET / and /api/state) over the shift.
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

BUILD, WORK, SECONDS, PORTS, FIRMWARE = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
KINDS = [("good", 70), ("refuse", 8), ("silent", 7), ("unplug", 8), ("eio", 7)]
PREFIX = {"good": "G", "refuse": "R", "silent": "S", "unplug": "U", "eio": "E"}
GIVE_UP_S = 90  # a plug-in with no record by then counts as missing
EIO_LINGER_S = 20  # how long an unopenable terminal stays plugged in after its record
WATCHER_RELIST_S = 3  # the station's periodic listing, which sees an unplug the stand-in does not tell


def Serial(strKind, nPort):
    return "%s%d" % (PREFIX[strKind], nPort)


def SimArguments():
    args = []
    for nPort in range(1, PORTS + 1):
        for strKind, _ in KINDS:
            args += ["--port", "%s:1-%d" % (Serial(strKind, nPort), nPort)]
    for nPort in range(1, PORTS + 1):
        args += ["--refuse-open", Serial("eio", nPort) + ":EIO"]
        args += ["--for", Serial("refuse", nPort), "--refuse-header"]
        args += ["--for", Serial("silent", nPort), "--silent", "3:5"]
        args += ["--for", Serial("unplug", nPort), "--unplug-after", Serial("unplug", nPort) + ":3"]
    return args


def FreePort():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    nPort = s.getsockname()[1]
    s.close()
    return nPort


def Sample(nPid):
    status = open("/proc/%d/status" % nPid).read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir("/proc/%d/fd" % nPid))
    return rss, fds, threads


class CSim:
    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [BUILD + "/kt7r-sim", "--usb-bus", WORK + "/bus", "--usb", Serial("good", 1), "--out", WORK + "/received",
             "--report-ms", "1"] + SimArguments(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        threading.Thread(target=self.Read, daemon=True).start()

    def Read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def Say(self, strCommand):
        self.proc.stdin.write(strCommand + "\n")
        self.proc.stdin.flush()

    def Count(self, pattern):
        with self.lock:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def DeviceOf(self, strSerial, nAfter):
        with self.lock:
            for line in reversed(self.lines[nAfter:]):
                m = re.search(r"kt7r-sim: %s: plugged in at (\S+)" % re.escape(strSerial), line)
                if m:
                    return os.path.basename(m.group(1))
        return None

    def Mark(self):
        with self.lock:
            return len(self.lines)


def Records(strLog):
    records = []
    try:
        with open(strLog) as file:
            for line in file:
                if not line.endswith("\n"):
                    break
                record = json.loads(line)
                if "outcome" in record:
                    records.append(record)
    except FileNotFoundError:
        pass
    return records


def Matches(record, strKind, strSerial, strDevice):
    """Whether the record is of that plug-in: by serial, or for a terminal that
    could not be opened, whose record may not know its serial, by its device."""
    port = record.get("port", {})
    if port.get("serial") == strSerial:
        return True
    return (strKind == "eio" and not port.get("serial") and strDevice is not None and
            os.path.basename(port.get("device", "")) == strDevice)


def WaitRecords(strLog, nCount, nSeconds):
    tEnd = time.monotonic() + nSeconds
    while len(Records(strLog)) < nCount and time.monotonic() < tEnd:
        time.sleep(0.05)


def Latencies(strUrl, stop, out):
    while not stop.is_set():
        for strPath in ("", "api/state"):
            t = time.monotonic()
            try:
                urllib.request.urlopen(strUrl + strPath, timeout=10).read()
                out.append(time.monotonic() - t)
            except OSError:
                out.append(float("inf"))
        stop.wait(0.5)


def Percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def main():
    random.seed(7)
    os.makedirs(WORK + "/received", exist_ok=True)
    sim = CSim()
    for _ in range(100):
        if sim.Count("ready on"):
            break
        time.sleep(0.1)
    nServe = FreePort()
    strLog = WORK + "/station.log"
    env = dict(os.environ, KT7R_SIM_BUS=WORK + "/bus", LD_LIBRARY_PATH=BUILD + "/tests/standin")
    brimload = subprocess.Popen(
        [BUILD + "/brimload", "--watch", "--serve", "127.0.0.1:%d" % nServe, "--log", strLog, FIRMWARE, "-USB"],
        stdin=subprocess.DEVNULL, stdout=open(WORK + "/brimload.out", "w"), stderr=open(WORK + "/brimload.err", "w"),
        env=env)
    strUrl = "http://127.0.0.1:%d/" % nServe
    for _ in range(100):
        try:
            urllib.request.urlopen(strUrl + "api/state", timeout=1).read()
            break
        except OSError:
            time.sleep(0.1)
    # The first terminal upgraded and unplugged: the station idle, as at the start of a shift.
    WaitRecords(strLog, 1, 60)
    sim.Say("unplug " + Serial("good", 1))
    time.sleep(WATCHER_RELIST_S + 1)
    start = Sample(brimload.pid)
    stopLatency = threading.Event()
    latencies = []
    threading.Thread(target=Latencies, args=(strUrl, stopLatency, latencies), daemon=True).start()

    # Each port: the plug-in there now (kind, serial, device, sim mark, time plugged).
    ports = {}
    plugins = [("good", Serial("good", 1))]
    kinds = [k for k, w in KINDS for _ in range(w)]

    def PlugNext(nPort):
        strKind = random.choice(kinds)
        strSerial = Serial(strKind, nPort)
        nMark = sim.Mark()
        sim.Say("plug " + strSerial)
        ports[nPort] = (strKind, strSerial, None, nMark, time.monotonic())
        plugins.append((strKind, strSerial))

    # The first terminal's record is no record of these plug-ins.
    nSeen = len(Records(strLog))
    samples = []  # (seconds, plug-ins, memory KiB, descriptors, threads) each minute
    tNextSample = time.monotonic()
    tShift = time.monotonic()
    for nPort in range(1, PORTS + 1):
        PlugNext(nPort)
    plugToRecord = []  # seconds from a good terminal's plug-in to its record
    lingering = {}  # ports whose unopenable terminal stays plugged in: its serial, when it goes
    missing = []  # the kinds of the plug-ins that got no record
    tEnd = time.monotonic() + SECONDS
    while time.monotonic() < tEnd:
        time.sleep(0.05)
        if time.monotonic() >= tNextSample:
            samples.append((time.monotonic() - tShift, len(plugins)) + Sample(brimload.pid))
            tNextSample += 60
        records = Records(strLog)
        fresh = records[nSeen:]
        nSeen = len(records)
        for record in fresh:
            for nPort, (strKind, strSerial, strDevice, nMark, tPlugged) in list(ports.items()):
                if strDevice is None:
                    strDevice = sim.DeviceOf(strSerial, nMark)
                    ports[nPort] = (strKind, strSerial, strDevice, nMark, tPlugged)
                if Matches(record, strKind, strSerial, strDevice):
                    del ports[nPort]
                    if strKind == "good" and record["outcome"] == "success":
                        plugToRecord.append(time.monotonic() - tPlugged)
                    if strKind == "eio":
                        # Nobody notices a broken terminal at once: it stays a while beside the busy ports.
                        lingering[nPort] = (strSerial, time.monotonic() + EIO_LINGER_S)
                    else:
                        # One that unplugged itself is told again, which the simulator shrugs off.
                        sim.Say("unplug " + strSerial)
                        PlugNext(nPort)
                    break
        for nPort, (strSerial, tUnplug) in list(lingering.items()):
            if time.monotonic() >= tUnplug:
                sim.Say("unplug " + strSerial)
                del lingering[nPort]
                PlugNext(nPort)
        for nPort, (strKind, strSerial, strDevice, nMark, tPlugged) in list(ports.items()):
            if time.monotonic() - tPlugged > GIVE_UP_S:
                missing.append(strKind)
                sim.Say("unplug " + strSerial)
                PlugNext(nPort)
    for nPort, (strSerial, _) in lingering.items():
        sim.Say("unplug " + strSerial)
    # No new plug-ins: those there get their records, then every port empty
    # and the station idle again.
    tLast = time.monotonic() + GIVE_UP_S
    while ports and time.monotonic() < tLast:
        time.sleep(0.05)
        records = Records(strLog)
        for record in records[nSeen:]:
            for nPort, (strKind, strSerial, strDevice, nMark, tPlugged) in list(ports.items()):
                if Matches(record, strKind, strSerial, strDevice or sim.DeviceOf(strSerial, nMark)):
                    sim.Say("unplug " + strSerial)
                    del ports[nPort]
                    break
        nSeen = len(records)
    missing += [strKind for strKind, *_ in ports.values()]
    time.sleep(WATCHER_RELIST_S + 1)
    end = Sample(brimload.pid)
    # Then terminals under way when a service manager stops the station.
    for nPort in range(1, PORTS + 1):
        strSerial = Serial("good", nPort)
        sim.Say("plug " + strSerial)
        plugins.append(("good", strSerial))
    finals = {Serial("good", nPort) for nPort in range(1, PORTS + 1)}
    for _ in range(400):
        state = json.loads(urllib.request.urlopen(strUrl + "api/state", timeout=5).read())
        if finals <= {slot["serial"] for slot in state["slots"] if slot["state"] == "firmware"}:
            break
        time.sleep(0.05)
    time.sleep(0.3)
    stopLatency.set()
    brimload.send_signal(signal.SIGTERM)
    try:
        nStatus = brimload.wait(timeout=120)
    except subprocess.TimeoutExpired:
        brimload.kill()
        nStatus = "hung"
    sim.proc.terminate()
    sim.proc.wait(timeout=10)
    with open(WORK + "/sim.log", "w") as file:
        file.write("\n".join(sim.lines) + "\n")

    records = Records(strLog)
    outcomes = {}
    for record in records:
        outcomes[record["outcome"]] = outcomes.get(record["outcome"], 0) + 1
    byKind = {}
    for strKind, _ in plugins:
        byKind[strKind] = byKind.get(strKind, 0) + 1
    nEio = byKind.get("eio", 0)
    nRefused = sim.Count(r"refused with EIO")
    damaged = 0
    for nPort in range(1, PORTS + 1):
        strFile = "%s/received/%s.bin" % (WORK, Serial("good", nPort))
        if os.path.exists(strFile) and open(strFile, "rb").read() != open(FIRMWARE, "rb").read():
            damaged += 1
    print("seconds: %.0f" % SECONDS)
    print("stop: SIGTERM with %d upgrades under way" % PORTS)
    print("plug-ins: %d (%s)" % (len(plugins), ", ".join("%s %d" % kv for kv in sorted(byKind.items()))))
    print("records: %d (%s)" % (len(records), ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))))
    print("plug-ins without their record after %d s: %d %s" % (GIVE_UP_S, len(missing), " ".join(missing)))
    print("records less plug-ins: %d" % (len(records) - len(plugins)))
    # Which terminals' plug-ins and records differ in number (a terminal that
    # could not be opened counts under its serial, or under "" where its
    # record has none).
    wanted, got = {}, {}
    for strKind, strSerial in plugins:
        wanted[strSerial] = wanted.get(strSerial, 0) + 1
    for record in records:
        strSerial = record.get("port", {}).get("serial", "")
        got[strSerial] = got.get(strSerial, 0) + 1
    unknown = got.pop("", 0)
    differ = ["%s %d/%d" % (s, got.get(s, 0), n) for s, n in sorted(wanted.items())
              if got.get(s, 0) != n and not (s.startswith(PREFIX["eio"]) and unknown)]
    print("terminals whose records differ from their plug-ins (records/plug-ins): %s" % (" ".join(differ) or "none"))
    print("opens refused with EIO: %d for %d such plug-ins" % (nRefused, nEio))
    print("good terminals, plug-in to record: median %.2f s, 90th %.2f s" % (
        Percentile(plugToRecord, 0.5), Percentile(plugToRecord, 0.9)))
    print("last firmware received damaged: %d" % damaged)
    print("memory (VmRSS KiB), descriptors, threads at start: %d %d %d" % start)
    print("memory (VmRSS KiB), descriptors, threads at end:   %d %d %d" % end)
    print("each minute (under way): " + ", ".join("%.0f s %d plug-ins %d KiB %d fds %d threads" % sample
                                                  for sample in samples))
    good = [v for v in latencies if v != float("inf")]
    print("page requests: %d, failed %d; latency median %.1f ms, 99th %.1f ms, max %.1f ms" % (
        len(latencies), len(latencies) - len(good), 1000 * Percentile(good, 0.5), 1000 * Percentile(good, 0.99),
        1000 * max(good or [float("nan")])))
    print("exit status after SIGTERM: %s" % nStatus)
    end_lines = [json.loads(l) for l in open(strLog) if '"station_end"' in l]
    print("station_end lines: %d" % len(end_lines))


if __name__ == "__main__":
    main()

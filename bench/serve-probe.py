#!/usr/bin/python3
# Runs one brimload for bench/serve-usb.sh and watches it from outside:
#
#   serve-probe.py RESULT [--port P] [--feeds FILE] -- BRIMLOAD ARGS...
#
# Writes to RESULT one line of "key=value" fields:
#   wall, user, sys   seconds (wait4's rusage: user + system are exact sums)
#   net               CPU seconds of the station server's network thread (the
#                     one thread that blocks in epoll_wait) between the first
#                     and the last sample that saw it, and netspan, those
#                     samples' distance in seconds
#   feeds             connections to the port that took at least one state and
#                     stayed open over two samples or more (every 0.5 s)
#   feedsmin          the fewest of the feeds that took more bytes between two
#                     samples, over the samples with every feed open, from the
#                     first to the last in which any took more: all of them
#                     held and fed the whole time when it equals feeds
#   feedfrom, feedto  seconds after the start: the first sample with a feed,
#                     the last one with a feed
#   owners            the client processes of the port's connections, by name,
#                     one look 1.5 s after the first feed
# With PROBE_THREADS set in the environment, threads lists each thread's CPU
# time in ms, by thread id (creation order), N marking the network thread.
# Brimload gets "\n" on standard input (the Enter at the end), its output goes
# to RESULT.log; its pid goes to RESULT.pid. With --feeds, FILE holds the
# number of feeds open now, rewritten at every sample.
import os
import re
import subprocess
import sys
import threading
import time

SAMPLE_S = 0.25
EPOLL_WAIT = {"232", "281"}  # x86_64 epoll_wait, epoll_pwait


def Args():
    args = sys.argv[1:]
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    result = {"out": options[0], "port": None, "feeds": None}
    i = 1
    while i < len(options):
        if options[i] == "--port":
            result["port"] = options[i + 1]
        elif options[i] == "--feeds":
            result["feeds"] = options[i + 1]
        i += 2
    return result, command


def ReadFile(strPath):
    try:
        with open(strPath) as file:
            return file.read()
    except OSError:
        return None


def ThreadCpu(nPid, netThreads, cpu):
    """Each thread's CPU time in ns (schedstat), and which one waits in epoll_wait."""
    try:
        tids = os.listdir("/proc/%d/task" % nPid)
    except OSError:
        return
    for strTid in tids:
        strBase = "/proc/%d/task/%s/" % (nPid, strTid)
        strSched = ReadFile(strBase + "schedstat")
        if strSched:
            cpu[strTid] = (time.monotonic(), int(strSched.split()[0]))
        strCall = ReadFile(strBase + "syscall")
        if strCall and strCall.split()[0] in EPOLL_WAIT:
            netThreads.add(strTid)


def Connections(strPort):
    """The server side's established connections on the port: {peer: bytes_sent}."""
    try:
        strOut = subprocess.run(["ss", "-tniH", "state", "established", "( sport = :%s )" % strPort],
                                capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return {}
    result = {}
    strPeer = None
    for strLine in strOut.splitlines():
        if not strLine.startswith((" ", "\t")):
            parts = strLine.split()
            strPeer = parts[-1] if len(parts) >= 4 else None
            if strPeer:
                result[strPeer] = 0
            continue
        match = re.search(r"bytes_sent:(\d+)", strLine) or re.search(r"bytes_acked:(\d+)", strLine)
        if strPeer and match:
            result[strPeer] = int(match.group(1))
    return result


def Owners(strPort):
    try:
        strOut = subprocess.run(["ss", "-tnpH", "state", "established", "( dport = :%s )" % strPort],
                                capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    counts = {}
    for strName in re.findall(r'users:\(\("([^"]+)"', strOut):
        counts[strName] = counts.get(strName, 0) + 1
    return ",".join("%s:%d" % item for item in sorted(counts.items())) or "-"


def main():
    options, command = Args()
    strOut = options["out"]
    log = open(strOut + ".log", "wb")
    tStart = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
    with open(strOut + ".pid", "w") as file:
        file.write("%d\n" % child.pid)
    child.stdin.write(b"\n")
    child.stdin.close()
    ended = {}

    def Wait():
        _, nStatus, usage = os.wait4(child.pid, 0)
        ended["t"] = time.monotonic()
        ended["status"] = nStatus
        ended["usage"] = usage

    waiter = threading.Thread(target=Wait)
    waiter.start()

    netThreads = set()
    cpuFirst = {}
    cpuLast = {}
    samples = []  # (t, {peer: bytes})
    strOwners = ""
    tFirstFeed = None
    nSample = 0
    while "t" not in ended:
        cpu = {}
        ThreadCpu(child.pid, netThreads, cpu)
        for strTid, value in cpu.items():
            cpuFirst.setdefault(strTid, value)
            cpuLast[strTid] = value
        if options["port"] and nSample % 2 == 0:
            tNow = time.monotonic() - tStart
            connections = Connections(options["port"])
            samples.append((tNow, connections))
            nOpen = sum(1 for b in connections.values() if b > 0)
            if nOpen and tFirstFeed is None:
                tFirstFeed = tNow
            if tFirstFeed is not None and not strOwners and tNow - tFirstFeed >= 1.5:
                strOwners = Owners(options["port"])
            if options["feeds"]:
                with open(options["feeds"] + ".tmp", "w") as file:
                    file.write("%d\n" % nOpen)
                os.replace(options["feeds"] + ".tmp", options["feeds"])
        nSample += 1
        time.sleep(SAMPLE_S)
    waiter.join()
    log.close()

    fields = {
        "status": os.waitstatus_to_exitcode(ended["status"]),
        "wall": "%.3f" % (ended["t"] - tStart),
        "user": "%.4f" % ended["usage"].ru_utime,
        "sys": "%.4f" % ended["usage"].ru_stime,
    }
    if len(netThreads) == 1:
        strTid = next(iter(netThreads))
        fields["net"] = "%.4f" % ((cpuLast[strTid][1] - cpuFirst[strTid][1]) / 1e9)
        fields["netspan"] = "%.3f" % (cpuLast[strTid][0] - cpuFirst[strTid][0])
    else:
        fields["net"] = "-"
        fields["netspan"] = "-"
        fields["netthreads"] = len(netThreads)
    if os.environ.get("PROBE_THREADS"):
        fields["threads"] = ",".join("%s:%.1f%s" % (t, (cpuLast[t][1] - cpuFirst[t][1]) / 1e6, "N" if t in netThreads else "") for t in sorted(cpuLast, key=int))
    if options["port"]:
        # A feed: a connection that took a state and stayed open.
        seen = {}
        for _, connections in samples:
            for strPeer, nBytes in connections.items():
                if nBytes > 0:
                    seen[strPeer] = seen.get(strPeer, 0) + 1
        feeds = {strPeer for strPeer, n in seen.items() if n >= 2}
        fields["feeds"] = len(feeds)
        # Fed: took more bytes since the sample before, over the samples with
        # every feed open, from the first to the last in which any took more
        # (a station with nothing under way publishes nothing).
        allOpen = [i for i, (_, c) in enumerate(samples) if feeds and all(c.get(p, 0) > 0 for p in feeds)]
        growing = []
        for i in range(allOpen[0] + 1 if allOpen else len(samples), len(samples)):
            before, after = samples[i - 1][1], samples[i][1]
            growing.append(sum(1 for strPeer in feeds if after.get(strPeer, 0) > before.get(strPeer, 0)))
        while growing and growing[-1] == 0:
            growing.pop()
        while growing and growing[0] == 0:
            growing.pop(0)
        fields["feedsmin"] = min(growing) if growing else 0
        withFeed = [t for t, connections in samples if any(connections.get(p, 0) > 0 for p in feeds)]
        fields["feedfrom"] = "%.2f" % withFeed[0] if withFeed else "-"
        fields["feedto"] = "%.2f" % withFeed[-1] if withFeed else "-"
        fields["owners"] = strOwners or "-"
    with open(strOut, "w") as file:
        file.write(" ".join("%s=%s" % item for item in fields.items()) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

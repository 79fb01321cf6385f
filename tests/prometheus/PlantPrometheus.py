#!/usr/bin/python3
"""A plant of two stations scraped by a real Prometheus (Debian's): two
brimload --watch --serve processes, each on a simulated USB bus of its own,
one with a terminal that refuses the firmware, the other sending another
firmware. Prometheus scrapes both every second with the plant's alert rules
loaded, and its HTTP API must tell what the two logs tell: the upgrades by
station and outcome, two firmwares among the stations, none under way at the
end. Loopback addresses only; every wait bounded; everything it starts ends
with it.

Usage: PlantPrometheus.py BRIMLOAD KT7R_SIM STANDIN_DIR RULES_FILE
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

PROMETHEUS = '/usr/bin/prometheus'
# Generous: the sanitizer builds are several times slower.
WAIT_S = 40
POLL_S = 0.1
# Each 65-byte report takes this long on the simulated bus: an upgrade lasts
# a few seconds, long enough for a scrape a second to see it under way.
REPORT_MS = '2'
OUTCOMES = ('success', 'failed', 'open_failed', 'interrupted', 'not_found')

START = time.monotonic()


def Step(strWhat):
    print('%6.1f s  %s' % (time.monotonic() - START, strWhat), flush=True)


class CheckFailed(Exception):
    pass


def Check(bCondition, strWhat):
    if not bCondition:
        raise CheckFailed(strWhat)


def WaitFor(fnCondition, strWhat, nTimeout=WAIT_S):
    """fnCondition's first true value within nTimeout seconds, polled."""
    tEnd = time.monotonic() + nTimeout
    while True:
        value = fnCondition()
        if value:
            return value
        if time.monotonic() > tEnd:
            raise CheckFailed('timed out after %d s waiting for %s' % (nTimeout, strWhat))
        time.sleep(POLL_S)


class COutput:
    """A child's output read on a thread of its own, so that it never blocks on a full pipe."""

    def __init__(self, stream):
        self.m_lock = threading.Lock()
        self.m_strText = ''
        self.m_thread = threading.Thread(target=self._Read, args=(stream,), daemon=True)
        self.m_thread.start()

    def _Read(self, stream):
        for line in iter(stream.readline, b''):
            with self.m_lock:
                self.m_strText += line.decode('utf-8', 'replace')

    def Text(self):
        with self.m_lock:
            return self.m_strText


class CChild:
    """A program this test started, its output kept, ended by Stop whatever it does."""

    def __init__(self, strName, arguments, **kwargs):
        self.m_strName = strName
        self.m_process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, **kwargs)
        self.m_stdout = COutput(self.m_process.stdout)
        self.m_stderr = COutput(self.m_process.stderr)

    def Send(self, strLine):
        self.m_process.stdin.write((strLine + '\n').encode())
        self.m_process.stdin.flush()

    def Stop(self, nSignal=signal.SIGTERM):
        """Ends it: nSignal, then SIGKILL after a bounded wait; its exit status."""
        if self.m_process.poll() is None:
            self.m_process.send_signal(nSignal)
            try:
                self.m_process.wait(WAIT_S / 2)
            except subprocess.TimeoutExpired:
                self.m_process.kill()
                self.m_process.wait()
        return self.m_process.returncode

    def Describe(self, strWhat):
        return '%s %s\n--- stdout:\n%s\n--- stderr:\n%s' % (self.m_strName, strWhat, self.m_stdout.Text(),
                                                           self.m_stderr.Text()[-4000:])


def Firmware(nLength, nSeed):
    return bytes((i * 7 + i // 251 + nSeed) & 0xFF for i in range(nLength))


def FreePort():
    """A port free on the loopback now (Prometheus takes no port 0)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def LogOutcomes(strLog):
    """The upgrade records' outcomes in a station's log, counted; its start and end lines apart."""
    counts = dict.fromkeys(OUTCOMES, 0)
    if not os.path.exists(strLog):
        return counts, []
    stations = []
    with open(strLog, encoding='utf-8') as log:
        for strLine in log:
            record = json.loads(strLine)
            stations.append(record.get('station'))
            if 'event' not in record:
                counts[record['outcome']] += 1
    return counts, stations


class CPrometheus:
    def __init__(self, strFolder, targets, strRules):
        self.m_nPort = FreePort()
        strConfig = os.path.join(strFolder, 'prometheus.yml')
        with open(strConfig, 'w', encoding='utf-8') as config:
            config.write('global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n'
                         'rule_files:\n  - %s\n'
                         'scrape_configs:\n  - job_name: brimload\n    static_configs:\n'
                         '      - targets: [%s]\n' % (json.dumps(strRules), ', '.join("'%s'" % t for t in targets)))
        self.m_child = CChild('prometheus', [
            PROMETHEUS, '--config.file=' + strConfig, '--storage.tsdb.path=' + os.path.join(strFolder, 'tsdb'),
            '--web.listen-address=127.0.0.1:%d' % self.m_nPort, '--log.level=warn'])
        WaitFor(lambda: self._Ready() or self.m_child.m_process.poll() is not None, 'Prometheus ready')
        Check(self.m_child.m_process.poll() is None, self.m_child.Describe('ended at start'))

    def _Ready(self):
        try:
            with urllib.request.urlopen('http://127.0.0.1:%d/-/ready' % self.m_nPort, timeout=2) as reply:
                return reply.status == 200
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return False

    def Get(self, strPath, **query):
        strUrl = 'http://127.0.0.1:%d%s?%s' % (self.m_nPort, strPath, urllib.parse.urlencode(query))
        with urllib.request.urlopen(strUrl, timeout=5) as reply:
            answer = json.load(reply)
        Check(answer.get('status') == 'success', 'Prometheus answered %r' % answer)
        return answer['data']

    def Query(self, strQuery):
        """An instant query's vector as {labels as a sorted tuple: value}."""
        data = self.Get('/api/v1/query', query=strQuery)
        Check(data['resultType'] == 'vector', 'not a vector: %r' % data)
        return {tuple(sorted(sample['metric'].items())): float(sample['value'][1]) for sample in data['result']}


def Run(strBrimload, strSim, strStandIn, strRules, strFolder):
    children = []
    try:
        stations = {}
        # hall-1: A and B take the firmware, C refuses it; hall-2 sends another firmware to D and E.
        for strName, nSize, nSeed, simOptions in (('hall-1', 96 * 1024, 0, ['--for', 'C', '--refuse-header']),
                                                  ('hall-2', 80 * 1024, 5, [])):
            strHome = os.path.join(strFolder, strName)
            os.mkdir(strHome)
            os.mkdir(os.path.join(strHome, 'received'))
            with open(os.path.join(strHome, 'fw.bin'), 'wb') as firmware:
                firmware.write(Firmware(nSize, nSeed))
            strBus = os.path.join(strHome, 'bus')
            sim = CChild(strName + "'s bus", [strSim, '--usb-bus', strBus, '--out', os.path.join(strHome, 'received'),
                                               '--report-ms', REPORT_MS] + simOptions)
            children.append(sim)
            strReady = 'kt7r-sim: ready on %s\n' % strBus
            WaitFor(lambda: strReady in sim.m_stdout.Text() or sim.m_process.poll() is not None, 'the simulator')
            Check(strReady in sim.m_stdout.Text(), sim.Describe('did not start'))
            strLog = os.path.join(strHome, 'upgrades.log')
            station = CChild(strName, [strBrimload, '--watch', '--station', strName, '--serve', '127.0.0.1:0',
                                       '--log', strLog, 'fw.bin', '-USB'],
                             cwd=strHome, env=dict(os.environ, KT7R_SIM_BUS=strBus, LD_LIBRARY_PATH=strStandIn))
            children.append(station)
            stations[strName] = {'sim': sim, 'station': station, 'log': strLog}
        for strName, entry in stations.items():
            strStart = 'brimload: station page: http://127.0.0.1:'
            station = entry['station']
            WaitFor(lambda: strStart in station.m_stderr.Text() or station.m_process.poll() is not None,
                    strName + "'s page address")
            Check(strStart in station.m_stderr.Text(), station.Describe('ended before it served'))
            strText = station.m_stderr.Text()
            nPort = int(strText[strText.index(strStart) + len(strStart):].split('/')[0])
            entry['instance'] = '127.0.0.1:%d' % nPort
            Step('%s serves on %s' % (strName, entry['instance']))

        prometheus = CPrometheus(strFolder, [entry['instance'] for entry in stations.values()], strRules)
        children.append(prometheus.m_child)
        Step('Prometheus on 127.0.0.1:%d' % prometheus.m_nPort)
        WaitFor(lambda: len(prometheus.Query('up{job="brimload"} == 1')) == 2, 'both stations scraped')
        # The plant's rules load and evaluate in a real Prometheus.
        groups = WaitFor(lambda: [g for g in prometheus.Get('/api/v1/rules')['groups']
                                  if all(rule.get('lastEvaluation', '').startswith('20') for rule in g['rules'])],
                         'the rules evaluated')
        rules = [rule for group in groups for rule in group['rules']]
        Check(len(rules) == 4 and all(rule['health'] == 'ok' for rule in rules), 'the rules: %r' % rules)
        Step('both stations up, 4 rules evaluated')

        for strName, serials in (('hall-1', 'ABC'), ('hall-2', 'DE')):
            for strSerial in serials:
                stations[strName]['sim'].Send('plug ' + strSerial)
        expected = {}
        for strName, nUpgrades in (('hall-1', 3), ('hall-2', 2)):
            entry = stations[strName]
            WaitFor(lambda: sum(LogOutcomes(entry['log'])[0].values()) == nUpgrades, strName + "'s upgrades logged")
            counts, names = LogOutcomes(entry['log'])
            Check(set(names) == {strName}, "%s's log names %r" % (strName, set(names)))
            for strOutcome, nCount in counts.items():
                expected[(('instance', entry['instance']), ('outcome', strOutcome))] = float(nCount)
        Check(expected[(('instance', stations['hall-1']['instance']), ('outcome', 'failed'))] == 1, 'C refused')
        Step('the logs hold 3 and 2 upgrades')

        strSum = 'sum by (instance, outcome) (brimload_upgrades_total)'
        try:
            WaitFor(lambda: prometheus.Query(strSum) == expected, 'Prometheus to count what the logs hold')
        except CheckFailed:
            raise CheckFailed('%s is %r, the logs %r' % (strSum, prometheus.Query(strSum), expected))
        Step('Prometheus counts what the logs hold')
        firmwares = prometheus.Query('count(count by (sha256) (brimload_firmware_info))')
        Check(list(firmwares.values()) == [2.0], 'firmwares among the stations: %r' % firmwares)
        stationNames = {dict(labels)['station'] for labels in prometheus.Query('brimload_station_info').keys()}
        Check(stationNames == {'hall-1', 'hall-2'}, 'stations: %r' % stationNames)
        # Seen under way by a scrape, and none under way now.
        seen = prometheus.Query('max_over_time(brimload_upgrades_in_progress[5m])')
        Check(len(seen) == 2 and all(value >= 1 for value in seen.values()), 'under way at some scrape: %r' % seen)
        WaitFor(lambda: set(prometheus.Query('brimload_upgrades_in_progress').values()) == {0.0},
                'no upgrade in progress')
        bytesSent = prometheus.Query('sum(brimload_bytes_sent_total)')
        Check(list(bytesSent.values()) == [2.0 * 96 * 1024 + 2 * 80 * 1024], 'bytes accepted: %r' % bytesSent)
        Step('two firmwares, none in progress, the bytes of four upgrades')

        # The stations end with their end lines; Prometheus finds them down.
        for strName, entry in stations.items():
            nStatus = entry['station'].Stop(signal.SIGINT)
            Check(nStatus == (1 if strName == 'hall-1' else 0), entry['station'].Describe('ended with %s' % nStatus))
            Check(set(LogOutcomes(entry['log'])[1]) == {strName}, "%s's end line" % strName)
        WaitFor(lambda: len(prometheus.Query('up{job="brimload"} == 0')) == 2, 'both stations found down')
        Step('both stations ended and found down')
        print('1 passed, 0 failed')
        return 0
    finally:
        for child in reversed(children):
            child.Stop(signal.SIGINT if child.m_strName.startswith('hall-') and "'s" not in child.m_strName
                       else signal.SIGTERM)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    strBrimload, strSim, strStandIn, strRules = sys.argv[1:]
    Check(os.access(PROMETHEUS, os.X_OK), PROMETHEUS + " is missing: Debian's prometheus package")
    strFolder = tempfile.mkdtemp(prefix='plant-prometheus-')
    try:
        return Run(strBrimload, strSim, strStandIn, os.path.abspath(strRules), strFolder)
    except CheckFailed as failure:
        print('FAILED: %s' % failure, file=sys.stderr)
        print('0 passed, 1 failed')
        return 1
    finally:
        shutil.rmtree(strFolder, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())

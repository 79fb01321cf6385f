#!/usr/bin/python3
"""The station's page in a real browser (headless Chromium through Selenium)
against the real brimload --watch --serve on kt7r-sim's simulated USB bus:
tiles turning live from under way to upgraded or failed, the counts, the
firmware's digest, the history, the banner of a stop, the end of the station,
and the page reconnecting by itself to a new station on the same port. Leaves
a screenshot of the page mid-run for a person to look at.

Usage: StationPageBrowser.py BRIMLOAD KT7R_SIM STANDIN_DIR SCREENSHOT
"""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
# Generous: the sanitizer builds are several times slower.
WAIT_S = 30
POLL_S = 0.05
# Each 65-byte report takes this long on the simulated bus, so that an upgrade
# of the firmware below lasts seconds: long enough to be seen under way.
REPORT_MS = '3'
FIRMWARE_SIZE = 64 * 1024
UNDER_WAY = ('opening', 'time_stamp', 'firmware')

START = time.monotonic()


def Step(strWhat):
    print('%6.1f s  %s' % (time.monotonic() - START, strWhat), flush=True)


class CheckFailed(Exception):
    pass


def Check(bCondition, strWhat):
    if not bCondition:
        raise CheckFailed(strWhat)


def Firmware(nLength):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(nLength))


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


class CLineReader:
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


class CSimBus:
    """kt7r-sim serving a simulated USB bus, its terminals plugged in and out on its standard input."""

    def __init__(self, strSim, strFolder, arguments):
        self.m_strBus = os.path.join(strFolder, 'bus')
        strOut = os.path.join(strFolder, 'received')
        os.mkdir(strOut)
        self.m_process = subprocess.Popen([strSim, '--usb-bus', self.m_strBus, '--out', strOut] + arguments,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.m_stdout = CLineReader(self.m_process.stdout)
        self.m_stderr = CLineReader(self.m_process.stderr)
        strReady = 'kt7r-sim: ready on %s\n' % self.m_strBus
        WaitFor(lambda: strReady in self.m_stdout.Text() or self.m_process.poll() is not None, 'the simulator')
        Check(strReady in self.m_stdout.Text(), 'kt7r-sim did not start: ' + self.m_stderr.Text())

    def Command(self, strLine):
        self.m_process.stdin.write((strLine + '\n').encode())
        self.m_process.stdin.flush()

    def Stop(self):
        Stop(self.m_process, signal.SIGTERM)


class CStation:
    """brimload --watch --serve on the simulated bus, its standard input kept open."""

    def __init__(self, strBrimload, strStandIn, strFolder, bus, strServe, strName, options=()):
        self.m_strName = strName
        environment = dict(os.environ, KT7R_SIM_BUS=bus.m_strBus, LD_LIBRARY_PATH=strStandIn)
        self.m_process = subprocess.Popen(
            [strBrimload, '--watch', '--serve', strServe] + list(options) + ['fw.bin', '-USB'], cwd=strFolder,
            env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.m_stdout = CLineReader(self.m_process.stdout)
        self.m_stderr = CLineReader(self.m_process.stderr)

    def Url(self):
        """The page's address and port, as standard error gives them."""
        def Found():
            return re.search(r'http://127\.0\.0\.1:(\d+)/', self.m_stderr.Text())
        WaitFor(lambda: Found() or self.m_process.poll() is not None, 'the page address on standard error')
        match = Found()
        Check(match is not None, self.Describe('ended before it served'))
        return match.group(0), int(match.group(1))

    def Interrupt(self):
        self.m_process.send_signal(signal.SIGINT)

    def WaitEnded(self):
        try:
            return self.m_process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            raise CheckFailed(self.Describe('did not end'))

    def Describe(self, strWhat):
        return '%s %s\n--- stdout:\n%s\n--- stderr:\n%s' % (self.m_strName, strWhat, self.m_stdout.Text(),
                                                           self.m_stderr.Text())


def Stop(process, nSignal):
    """Ends a child still running: nSignal first, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(nSignal)
    try:
        process.wait(WAIT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def StopStation(process):
    """Ends a station still running as Ctrl-C twice does (the upgrades under way cut short), else kills it."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGINT)
    try:
        process.wait(2)
        return
    except subprocess.TimeoutExpired:
        pass
    Stop(process, signal.SIGINT)


def StartBrowser(strProfile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for strArgument in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                        '--disable-background-networking', '--disable-component-update', '--disable-sync',
                        '--user-data-dir=' + strProfile, '--window-size=1366,768'):
        options.add_argument(strArgument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    # The page itself at 1366x768, whatever the headless window keeps for itself.
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': 1366, 'height': 768, 'deviceScaleFactor': 1, 'mobile': False})
    return driver


# What the page shows, read in one go.
READ_PAGE_JS = '''
const text = (strId) => document.getElementById(strId).textContent;
return {
  connection: document.getElementById('connection').dataset.state,
  stopping: !document.getElementById('stopping').hidden,
  stoppingText: text('stopping-text'),
  started: document.getElementById('station').title,
  stationName: text('station-name'),
  title: document.title,
  counts: {upgraded: text('count-upgraded'), failed: text('count-failed'), interrupted: text('count-interrupted'),
           underway: text('count-underway'), done: text('count-done'), total: text('count-total')},
  sound: document.getElementById('sound').getAttribute('aria-pressed'),
  tones: window.nTones || 0,
  firmware: {name: text('firmware-name'), sha256: text('firmware-sha256'), package: text('firmware-package')},
  tiles: Array.from(document.querySelectorAll('#tiles .tile')).map((tile) => ({
    port: tile.dataset.port, serial: tile.dataset.serial, state: tile.dataset.state,
    name: tile.querySelector('.tile-name').textContent,
    word: tile.querySelector('.tile-state').textContent,
    percent: tile.querySelector('.progress-percent').textContent,
    brief: tile.querySelector('.tile-brief').textContent,
    todo: tile.querySelector('.tile-todo').textContent})),
  history: Array.from(document.querySelectorAll('#history .history-row')).map((row) => ({
    outcome: row.dataset.outcome, text: row.textContent})),
};
'''


# Counts the tones the page plays.
COUNT_TONES_JS = '''
window.nTones = 0;
const fnCreate = AudioContext.prototype.createOscillator;
AudioContext.prototype.createOscillator = function () { ++window.nTones; return fnCreate.call(this); };
'''


class CPage:
    def __init__(self, driver):
        self.m_driver = driver

    def Read(self):
        return self.m_driver.execute_script(READ_PAGE_JS)

    def Until(self, fnCondition, strWhat, nTimeout=WAIT_S):
        """The page read once fnCondition holds for it, within nTimeout seconds."""
        seen = {}

        def Holds(_):
            seen['page'] = self.Read()
            return fnCondition(seen['page'])
        try:
            WebDriverWait(self.m_driver, nTimeout, poll_frequency=POLL_S).until(Holds)
        except TimeoutException:
            raise CheckFailed('timed out after %d s waiting for %s; the page: %r' % (nTimeout, strWhat,
                                                                                   seen.get('page')))
        return seen['page']


def TileOf(page, strSerial):
    for tile in page['tiles']:
        if tile['serial'] == strSerial:
            return tile
    return None


def TileState(page, strSerial):
    tile = TileOf(page, strSerial)
    return tile['state'] if tile else None


def Percent(tile):
    match = re.fullmatch(r'(\d+)%', tile['percent'])
    return int(match.group(1)) if match else None


def Run(strBrimload, strSim, strStandIn, strScreenshot, strFolder):
    firmware = Firmware(FIRMWARE_SIZE)
    with open(os.path.join(strFolder, 'fw.bin'), 'wb') as file:
        file.write(firmware)
    strSha256 = hashlib.sha256(firmware).hexdigest()
    bus = first = second = driver = None
    strProfile = tempfile.mkdtemp(prefix='station-page-browser-')
    try:
        driver = StartBrowser(strProfile)
        browser = CPage(driver)
        Step('browser ready')
        # An empty hub; B refuses the firmware once plugged in.
        bus = CSimBus(strSim, strFolder, ['--report-ms', REPORT_MS, '--for', 'B', '--refuse-header'])
        first = CStation(strBrimload, strStandIn, strFolder, bus, '127.0.0.1:0', 'the first station',
                         ['--station', 'line-3'])
        strUrl, nPort = first.Url()
        Step('first station serves ' + strUrl)
        driver.get(strUrl)
        page = browser.Until(lambda p: p['connection'] == 'live', 'the page live')
        Check(page['tiles'] == [] and page['counts']['total'] == '0', 'no tile yet: %r' % page['tiles'])
        Step('live, no terminal yet')
        Check(page['stationName'] == 'line-3', 'the header names the station: %r' % page['stationName'])
        Check(page['title'].endswith('Brimload station line-3'), 'the title names the station: %r' % page['title'])
        Check(page['firmware']['sha256'] == strSha256,
              'the page shows SHA-256 %r, the file has %s' % (page['firmware']['sha256'], strSha256))
        Check(page['firmware']['name'] == 'fw.bin', 'firmware name %r' % page['firmware']['name'])
        Check(page['firmware']['package'] == 'no', 'package %r' % page['firmware']['package'])

        # The sound on failure switched on by a click (a browser plays nothing
        # before one): a beep of two tones at once, to hear what it will be.
        driver.execute_script(COUNT_TONES_JS)
        driver.find_element(By.ID, 'sound').click()
        page = browser.Until(lambda p: p['sound'] == 'true' and p['tones'] == 2, 'the sound switched on, one beep')

        # A seen mid-transfer, then upgraded; B failed with its reason.
        bus.Command('plug A')
        bus.Command('plug B')
        page = browser.Until(lambda p: TileState(p, 'A') == 'firmware' and 0 < (Percent(TileOf(p, 'A')) or 0) < 100,
                             'A under way, part of its firmware sent')
        Check('UNDER WAY' in TileOf(page, 'A')['word'], 'the word of a tile under way: %r' % TileOf(page, 'A'))
        Step('A under way at ' + TileOf(page, 'A')['percent'])
        page = browser.Until(lambda p: TileState(p, 'A') == 'upgraded' and TileState(p, 'B') == 'failed',
                             'A upgraded and B failed')
        tileA, tileB = TileOf(page, 'A'), TileOf(page, 'B')
        Step('A upgraded, B failed: %r' % tileB['brief'])
        Check('UPGRADED' in tileA['word'] and tileA['percent'] == '100%', 'tile A: %r' % tileA)
        Check('FAILED' in tileB['word'], 'tile B: %r' % tileB)
        Check('refused' in tileB['brief'], 'B says why it failed: %r' % tileB)
        Check('replug to retry' in tileB['todo'], 'B says what to do: %r' % tileB)
        Check(page['tones'] == 4, 'one beep for B failing, none for A: %d tones' % page['tones'])
        page = browser.Until(lambda p: p['counts']['done'] == '2', 'two of the tiles done')
        Check(page['counts'] == {'upgraded': '1', 'failed': '1', 'interrupted': '0', 'underway': '0', 'done': '2',
                                 'total': '2'}, 'counts %r' % page['counts'])
        page = browser.Until(lambda p: len(p['history']) == 2, 'two records in the history')
        # Newest first: B is refused at once, A takes seconds.
        Check([row['outcome'] for row in page['history']] == ['success', 'failed'], 'history %r' % page['history'])
        for row in page['history']:
            strWord = 'failed' if row['outcome'] == 'failed' else 'upgraded'
            Check(strWord in row['text'], 'the history says %r in words: %r' % (strWord, row))
        strFirstStarted = page['started']

        # C plugged in: the board with tiles in three states.
        bus.Command('plug C')
        page = browser.Until(lambda p: TileState(p, 'C') == 'firmware' and (Percent(TileOf(p, 'C')) or 0) >= 25,
                             'C under way, a quarter sent')
        Check([TileState(page, s) for s in 'ABC'] == ['upgraded', 'failed', 'firmware'],
              'tiles in board order %r' % page['tiles'])
        Check(page['counts']['underway'] == '1' and page['counts']['total'] == '3', 'counts %r' % page['counts'])
        driver.save_screenshot(strScreenshot)
        Step('screenshot with C under way: ' + strScreenshot)

        # Ctrl-C: no new terminals, C finishes, the station ends.
        first.Interrupt()
        page = browser.Until(lambda p: p['stopping'], 'the stopping banner')
        Step('stopping: ' + page['stoppingText'])
        Check(TileState(page, 'C') in UNDER_WAY + ('upgraded',), 'C not cut short by the first Ctrl-C: %r' %
              TileOf(page, 'C'))
        page = browser.Until(lambda p: p['connection'] == 'ended', 'the page to say the station ended')
        Step('the page says the station ended')
        Check(TileState(page, 'C') == 'upgraded', 'C finished before the end: %r' % TileOf(page, 'C'))
        # Status 1: B's last attempt failed.
        Check(first.WaitEnded() == 1, first.Describe('ended with a status other than 1'))
        # Its connection gone, the page still tells the end from a lost connection.
        page = browser.Read()
        Check(page['connection'] == 'ended', 'after the end the page says %r' % page['connection'])
        Check([TileState(page, s) for s in 'ABC'] == ['upgraded', 'failed', 'upgraded'],
              'the final tiles kept: %r' % page['tiles'])

        # A new station on the same port: the page finds it by itself.
        second = CStation(strBrimload, strStandIn, strFolder, bus, '127.0.0.1:%d' % nPort, 'the second station')
        strSecondUrl, _ = second.Url()
        Check(strSecondUrl == strUrl, 'the second station at %s, not %s' % (strSecondUrl, strUrl))
        page = browser.Until(lambda p: p['connection'] == 'live' and p['started'] != strFirstStarted,
                             'live again with the second station', 2 * WAIT_S)
        Step('live again with the second station')
        # Unnamed, it is its host's station.
        page = browser.Until(lambda p: p['stationName'] == socket.gethostname(), 'the host named as the station')

        # The choice of sound remembered by the browser.
        driver.refresh()
        page = browser.Until(lambda p: p['connection'] == 'live', 'the page live after a reload')
        Check(page['sound'] == 'true', 'the sound still on after a reload')

        severe = [entry['message'] for entry in driver.get_log('browser') if entry['level'] == 'SEVERE' and
                  '/events' not in entry['message']]
        Check(not severe, 'errors in the page: %r' % severe)
        # Nothing but the station itself: the plant floor has no network.
        foreign = driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)"
            ".filter((s) => !s.startsWith(location.origin + '/'))")
        Check(not foreign, 'the page fetched from elsewhere: %r' % foreign)

        # Ctrl-C twice: the second cuts short what the second station has under way.
        second.Interrupt()
        WaitFor(lambda: 'SIGINT' in second.m_stderr.Text() or second.m_process.poll() is not None,
                'the second station to take Ctrl-C')
        if second.m_process.poll() is None:
            second.Interrupt()
        nStatus = second.WaitEnded()
        Check(nStatus in (1, 130), second.Describe('ended with status %d' % nStatus))
        Step('done')
    finally:
        if driver is not None:
            driver.quit()
        for station in (second, first):
            if station is not None:
                StopStation(station.m_process)
        if bus is not None:
            bus.Stop()
        shutil.rmtree(strProfile, ignore_errors=True)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    strBrimload, strSim, strStandIn, strScreenshot = (os.path.abspath(str) for str in sys.argv[1:])
    strFolder = tempfile.mkdtemp(prefix='station-page-')
    try:
        Run(strBrimload, strSim, strStandIn, strScreenshot, strFolder)
    except CheckFailed as error:
        print('FAILED: %s' % error, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(strFolder, ignore_errors=True)
    print('passed in %.1f s' % (time.monotonic() - START))
    return 0


if __name__ == '__main__':
    sys.exit(main())

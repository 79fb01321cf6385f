#include "sim/tool/UsbBusRun.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sim/tool/GadgetBus.h"
#include "sim/tool/UsbBusServer.h"

namespace {

using CClock = std::chrono::steady_clock;
// Beyond a host's time-out at the run's end: for the host to end its transfer
// and close the terminal before the terminal leaves the bus.
constexpr int SIM_HOST_CLOSE_MS = 1000;

// One whole line at a time, whichever thread prints it.
class CSimOutput {
 public:
  void Out(const std::string& strLine) { Print(stdout, strLine); }
  void Err(const std::string& strLine) { Print(stderr, strLine); }

 private:
  void Print(FILE* pFile, const std::string& strLine) {
    std::lock_guard lock(m_mutex);
    std::fprintf(pFile, "kt7r-sim: %s\n", strLine.c_str());
    std::fflush(pFile);
  }
  std::mutex m_mutex;
};

// What the terminals' threads ask of the main loop.
class CRunRequests {
 public:
  explicit CRunRequests(CWakeSignal& wake) : m_wake(wake) {}
  void Unplug(const std::string& strSerial) {
    {
      std::lock_guard lock(m_mutex);
      m_unplugs.push_back(strSerial);
    }
    m_wake.Signal();
  }
  void End() {
    {
      std::lock_guard lock(m_mutex);
      m_bEnd = true;
    }
    m_wake.Signal();
  }
  std::deque<std::string> TakeUnplugs(bool& bEnd) {
    std::lock_guard lock(m_mutex);
    bEnd = m_bEnd;
    return std::exchange(m_unplugs, {});
  }

 private:
  CWakeSignal& m_wake;
  std::mutex m_mutex;
  std::deque<std::string> m_unplugs;
  bool m_bEnd = false;
};

bool WriteFirmware(const std::string& strPath, const std::vector<uint8_t>& abFirmware) {
  std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(abFirmware.data()), static_cast<std::streamsize>(abFirmware.size()));
  file.close();
  return static_cast<bool>(file);
}

// The upgrades of every terminal: their summaries, firmware files and count.
class CUpgradeLog {
 public:
  CUpgradeLog(const CSimToolOptions& options, CSimOutput& output, CRunRequests& requests)
      : m_options(options), m_output(output), m_requests(requests) {}

  void SessionEnded(CSimBusTerminal& terminal, const CSimSessionResult& result, double dFirmwareMs) {
    const std::string& strSerial = terminal.Serial();
    std::unique_lock lock(m_mutex);
    const std::string strUpgrade = strSerial + ": upgrade " + std::to_string(++m_counts[strSerial]) + ": ";
    ++m_nTotal;
    if (result.HasDeviations()) m_nStatus = 1;
    // The host still waits out its time-out for the answer withheld: the
    // terminal stays on the bus that long at the run's end.
    if (result.m_bAnswerWithheld)
      m_tWithheldUntil =
          std::max(m_tWithheldUntil, CClock::now() + std::chrono::milliseconds(m_options.m_config.m_nHostTimeoutMs +
                                                                               SIM_HOST_CLOSE_MS));
    lock.unlock();
    if (dFirmwareMs >= 0) {
      char sz[64];
      std::snprintf(sz, sizeof sz, "firmware transfer %.1f ms", dFirmwareMs);
      m_output.Out(strUpgrade + sz);
    }
    m_output.Out(strUpgrade + result.Summary());
    for (const std::string& strDeviation : result.m_deviations)
      m_output.Err(strUpgrade + "HOST DEVIATION: " + strDeviation);
    if (result.m_bFirmwareComplete && !m_options.m_strOut.empty()) {
      const std::string strPath = m_options.m_strOut + "/" + strSerial + ".bin";
      if (WriteFirmware(strPath, result.m_abFirmware)) {
        m_output.Out(strSerial + ": firmware written to " + strPath);
      } else {
        m_output.Err("cannot write " + strPath);
        lock.lock();
        m_nStatus = 1;
        lock.unlock();
      }
    }
    if (result.m_bHungUp && terminal.HangUpFailsHandles()) {
      terminal.FailHandles();
      m_output.Out(strSerial + ": open handles failed, still listed");
    } else if (result.m_bHungUp) {
      m_requests.Unplug(strSerial);
    }
    lock.lock();
    if (m_options.m_nCount > 0 && m_nTotal >= m_options.m_nCount) m_requests.End();
  }

  int Status() {
    std::lock_guard lock(m_mutex);
    return m_nStatus;
  }
  // Until when a host may still wait for an answer a terminal withheld.
  CClock::time_point WithheldUntil() {
    std::lock_guard lock(m_mutex);
    return m_tWithheldUntil;
  }

 private:
  const CSimToolOptions& m_options;
  CSimOutput& m_output;
  CRunRequests& m_requests;
  std::mutex m_mutex;
  std::map<std::string, int> m_counts;
  int m_nTotal = 0;
  int m_nStatus = 0;
  CClock::time_point m_tWithheldUntil{};
};

// Standard input's commands, line by line; false once it has ended.
class CCommandInput {
 public:
  bool IsOpen() const { return m_bOpen; }
  // Reads what is there; the whole lines in lines.
  void Read(std::vector<std::string>& lines) {
    char ab[1024];
    const ssize_t n = read(0, ab, sizeof ab);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) m_bOpen = false;
      return;
    }
    m_strPending.append(ab, static_cast<size_t>(n));
    for (size_t nEnd; (nEnd = m_strPending.find('\n')) != std::string::npos;) {
      lines.push_back(m_strPending.substr(0, nEnd));
      m_strPending.erase(0, nEnd + 1);
    }
  }

 private:
  bool m_bOpen = true;
  std::string m_strPending;
};

void RunCommand(const std::string& strLine, CSimUsbBus& server, CSimOutput& output) {
  const size_t nSpace = strLine.find(' ');
  const std::string strVerb = strLine.substr(0, nSpace);
  std::string strSerial = nSpace == std::string::npos ? "" : strLine.substr(nSpace + 1);
  while (!strSerial.empty() && (strSerial.back() == ' ' || strSerial.back() == '\r')) strSerial.pop_back();
  std::string strError;
  if (strVerb == "plug" && IsSimSerial(strSerial)) {
    if (!server.Plug(strSerial, strError)) output.Err("plug " + strSerial + ": " + strError);
  } else if (strVerb == "unplug" && IsSimSerial(strSerial)) {
    if (!server.Unplug(strSerial)) output.Err("unplug " + strSerial + ": no such terminal is plugged in");
  } else if (!strLine.empty()) {
    output.Err("unknown command \"" + strLine + "\" (plug SERIAL, unplug SERIAL)");
  }
}

}  // namespace

int RunUsbBus(const CSimToolOptions& options, const CWakeSignal& stopSignal, const std::atomic<bool>& bStopRequested) {
  CSimOutput output;
  CWakeSignal wake;
  if (!wake.IsValid()) {
    output.Err("cannot make a wake signal");
    return 2;
  }
  CRunRequests requests(wake);
  CUpgradeLog log(options, output, requests);
  const FSimPrint fnOut = [&output](const std::string& strLine) { output.Out(strLine); };
  const FSimSessionEnded fnSessionEnded = [&log](CSimBusTerminal& terminal, const CSimSessionResult& result,
                                                 double dFirmwareMs) { log.SessionEnded(terminal, result, dFirmwareMs); };
  std::unique_ptr<CSimUsbBus> pBus;
  if (options.m_usb.m_bGadget) {
    pBus = std::make_unique<CGadgetBus>(
        options.m_usb, options.m_config, fnOut, [&output](const std::string& strLine) { output.Err(strLine); },
        fnSessionEnded, stopSignal);
  } else {
    pBus = std::make_unique<CUsbBusServer>(options.m_usb, options.m_config, fnOut, fnSessionEnded);
  }
  CSimUsbBus& server = *pBus;
  std::string strError;
  if (!server.Start(strError)) {
    output.Err(strError);
    return 2;
  }
  for (const std::string& strSerial : options.m_usb.m_serials) {
    if (!server.Plug(strSerial, strError)) {
      output.Err(strError);
      server.Stop();
      return 2;
    }
  }
  output.Out("ready on " + server.Where());

  std::vector<CSimUsbScheduled> schedule = options.m_usb.m_schedule;
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const CSimUsbScheduled& a, const CSimUsbScheduled& b) { return a.m_nAtMs < b.m_nAtMs; });
  size_t nNext = 0;
  const CClock::time_point tStart = CClock::now();
  // Read only once poll finds it readable: its mode is the caller's too.
  CCommandInput input;
  bool bEnd = false;
  while (!bEnd && !bStopRequested.load()) {
    int nTimeoutMs = -1;
    if (nNext < schedule.size()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          tStart + std::chrono::milliseconds(schedule[nNext].m_nAtMs) - CClock::now());
      nTimeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd fds[3] = {{static_cast<int>(stopSignal.NativeHandle()), POLLIN, 0},
                     {static_cast<int>(wake.NativeHandle()), POLLIN, 0},
                     {input.IsOpen() ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 3, nTimeoutMs) < 0 && errno != EINTR) break;
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::vector<std::string> lines;
      input.Read(lines);
      for (const std::string& strLine : lines) RunCommand(strLine, server, output);
    }
    wake.Clear();
    for (const std::string& strSerial : requests.TakeUnplugs(bEnd)) server.Unplug(strSerial);
    while (nNext < schedule.size() &&
           CClock::now() >= tStart + std::chrono::milliseconds(schedule[nNext].m_nAtMs)) {
      const CSimUsbScheduled& scheduled = schedule[nNext++];
      RunCommand((scheduled.m_bPlug ? "plug " : "unplug ") + scheduled.m_strSerial, server, output);
    }
  }
  // Ended by its count, the run leaves its terminals on the bus while a host
  // still waits out a time-out for an answer withheld, so that the host sees
  // its time-out and not an unplug; a stop signal ends it at once.
  if (bEnd && !bStopRequested.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(log.WithheldUntil() - CClock::now());
    if (left.count() > 0) stopSignal.Wait(static_cast<int>(left.count()));
  }
  server.Stop();
  // The count a test compares with the host's opens of a terminal that refuses them.
  for (const auto& [strSerial, nRefused] : server.RefusedOpens())
    output.Out(strSerial + ": " + std::to_string(nRefused) + (nRefused == 1 ? " open" : " opens") + " refused");
  return log.Status();
}

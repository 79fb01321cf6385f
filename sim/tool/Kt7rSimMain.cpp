#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/PseudoTerminal.h"
#include "platform/WakeSignal.h"
#include "sim/NoisySimChannel.h"
#include "sim/SerialSimChannel.h"
#include "sim/TerminalSim.h"
#include "sim/tool/SimExpectedFirmware.h"
#include "sim/tool/SimFarEnd.h"
#include "sim/tool/SimLinkPath.h"
#include "sim/tool/SimToolOptions.h"
#include "sim/tool/UsbBusRun.h"

namespace {
std::atomic<bool> g_bStopRequested{false};

// SIGINT and SIGTERM, blocked in every thread and taken by one thread of
// their own with sigwait: a signal handler may be held back or lost where a
// runtime defers handlers to points of its own (ThreadSanitizer does), and
// then a stop would never wake the line's waits.
class CStopSignalWaiter {
 public:
  // Blocks the stop signals (before any other thread exists, so that every
  // thread inherits the mask) and starts the thread that takes them.
  bool Start(CWakeSignal& stop) {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &m_signals, nullptr) != 0) return false;
    signal(SIGPIPE, SIG_IGN);
    try {
      m_thread = std::thread([this, &stop] {
        int nSignal = 0;
        if (sigwait(&m_signals, &nSignal) != 0 || m_bEnding.load()) return;
        g_bStopRequested.store(true);
        stop.Signal();
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Ends the thread: a signal of the process's own, which only that thread takes.
  ~CStopSignalWaiter() {
    if (!m_thread.joinable()) return;
    m_bEnding.store(true);
    kill(getpid(), SIGTERM);
    m_thread.join();
  }

 private:
  sigset_t m_signals{};
  std::atomic<bool> m_bEnding{false};
  std::thread m_thread;
};

// Longest wait at exit for the host to read the terminal's last answer.
constexpr int SIM_EXIT_LINGER_MS = 2000;

// A line of the terminal: its pseudo-terminal, linked at the path.
bool OpenLine(CPseudoTerminal& pty, CSimFarEnd& farEnd, CSimLinkPath& link, const std::string& strLink) {
  // The far end is opened before the link is made: until then no host can find the line by its
  // path and take it exclusively.
  if (!pty.Create() || !farEnd.Open(pty.SlavePath())) {
    std::perror("kt7r-sim: cannot open a pseudo-terminal");
    return false;
  }
  std::string strError;
  if (!link.PointAt(pty.SlavePath(), strError)) {
    std::fprintf(stderr, "kt7r-sim: %s\n", strError.c_str());
    return false;
  }
  std::printf("kt7r-sim: ready on %s\n", strLink.c_str());
  // Standard output is buffered in blocks when it is a pipe, and a script waiting for the ready
  // line would not see it without the flush.
  std::fflush(stdout);
  return true;
}

bool WriteFirmware(const std::string& strPath, const std::vector<uint8_t>& abFirmware) {
  std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(abFirmware.data()), static_cast<std::streamsize>(abFirmware.size()));
  // Closing writes out what is still buffered, so the state is checked after it. A failed open
  // shows there as well, since the stream stays failed through the write.
  file.close();
  return static_cast<bool>(file);
}
}  // namespace

int main(int argc, char** argv) {
  CSimToolOptions options;
  std::string strError;
  if (!ParseSimToolOptions(argc, argv, options, strError)) {
    std::fprintf(stderr, "kt7r-sim: %s\n(kt7r-sim --help lists the options)\n", strError.c_str());
    return 2;
  }
  if (options.m_bHelp) {
    std::fputs(SIM_TOOL_HELP, stdout);
    return 0;
  }
  if (options.m_bVerbose) {
    options.m_config.m_fnTrace = [](const std::string& strLine) {
      std::fprintf(stderr, "kt7r-sim: %s\n", strLine.c_str());
    };
    for (auto& [strSerial, config] : options.m_usb.m_configs) config.m_fnTrace = options.m_config.m_fnTrace;
  }

  CWakeSignal stopSignal;
  if (!stopSignal.IsValid()) {
    std::perror("kt7r-sim: cannot make the stop signal");
    return 2;
  }
  CStopSignalWaiter stopSignals;
  if (!stopSignals.Start(stopSignal)) {
    std::perror("kt7r-sim: cannot take the stop signals");
    return 2;
  }

  if (!options.m_usb.m_strBus.empty() || options.m_usb.m_bGadget) {
    return RunUsbBus(options, stopSignal, g_bStopRequested);
  }
  CSimExpectedFirmware expected;
  if (!options.m_strExpect.empty() && !expected.Load(options.m_strExpect, strError)) {
    std::fprintf(stderr, "kt7r-sim: %s\n", strError.c_str());
    return 2;
  }
  // The line's noise outlives each line a hang-up replaces; the two directions
  // draw from streams of their own.
  const bool bNoisy = !options.m_noise.IsQuiet();
  CSimNoise noiseToTerminal(options.m_noise, options.m_nSeed ^ 0x746F2D7465726DULL);
  CSimNoise noiseToHost(options.m_noise, options.m_nSeed ^ 0x746F2D686F7374ULL);
  CSimNoiseCounts toTerminalBefore;
  CSimNoiseCounts toHostBefore;
  int nDamaged = 0;
  int nStored = 0;

  CPseudoTerminal pty;
  CSimFarEnd farEnd;
  CSimLinkPath link(options.m_strLink);
  if (!OpenLine(pty, farEnd, link, options.m_strLink)) return 2;
  std::unique_ptr<CSerialSimChannel> pChannel;
  std::unique_ptr<CNoisySimChannel> pNoisy;
  std::unique_ptr<CTerminalSim> pSim;
  auto StartTerminal = [&]() {
    pChannel = std::make_unique<CSerialSimChannel>(pty.MasterFd(), static_cast<int>(stopSignal.NativeHandle()));
    CSimChannel* pLine = pChannel.get();
    if (bNoisy) {
      pNoisy = std::make_unique<CNoisySimChannel>(*pChannel, noiseToTerminal, noiseToHost);
      pLine = pNoisy.get();
    }
    pSim = std::make_unique<CTerminalSim>(*pLine, options.m_config);
  };
  auto StopTerminal = [&]() {
    pSim.reset();
    pNoisy.reset();
    pChannel.reset();
  };
  StartTerminal();

  int nStatus = 0;
  int nUpgrades = 0;
  bool bAnswerWithheld = false;
  while (!g_bStopRequested.load() && (options.m_nCount == 0 || nUpgrades < options.m_nCount)) {
    CSimSessionResult result;
    if (!pSim->RunSession(result)) break;
    ++nUpgrades;
    // On a noisy line a broken frame is the line's doing as often as not.
    const size_t nLineDeviations = bNoisy ? result.m_deviations.size() : 0;
    if (bNoisy) result.m_deviations.clear();
    std::string strSummary = result.Summary();
    if (nLineDeviations > 0) strSummary += ", " + std::to_string(nLineDeviations) + " deviation(s) on the noisy line";
    if (expected.IsLoaded() && result.m_bFirmwareComplete) {
      ++nStored;
      const std::string strDifferences = expected.Differences(result.m_abFirmware);
      strSummary += strDifferences.empty() ? ", firmware as expected" : ", firmware DAMAGED: " + strDifferences;
      if (!strDifferences.empty()) {
        ++nDamaged;
        nStatus = 1;
      }
    }
    std::printf("kt7r-sim: upgrade %d: %s\n", nUpgrades, strSummary.c_str());
    if (bNoisy) {
      std::printf("kt7r-sim: upgrade %d: noise to the terminal: %s; to the host: %s\n", nUpgrades,
                  (noiseToTerminal.Counts() - toTerminalBefore).Describe().c_str(),
                  (noiseToHost.Counts() - toHostBefore).Describe().c_str());
      toTerminalBefore = noiseToTerminal.Counts();
      toHostBefore = noiseToHost.Counts();
    }
    for (const std::string& strDeviation : result.m_deviations) {
      std::fprintf(stderr, "kt7r-sim: upgrade %d: HOST DEVIATION: %s\n", nUpgrades, strDeviation.c_str());
    }
    if (result.HasDeviations()) nStatus = 1;
    bAnswerWithheld = result.m_bAnswerWithheld;
    if (result.m_bFirmwareComplete && !options.m_strOut.empty()) {
      if (WriteFirmware(options.m_strOut, result.m_abFirmware)) {
        std::printf("kt7r-sim: firmware written to %s\n", options.m_strOut.c_str());
      } else {
        std::fprintf(stderr, "kt7r-sim: cannot write %s\n", options.m_strOut.c_str());
        nStatus = 1;
      }
    }
    std::fflush(stdout);
    farEnd.ReleaseExclusive();
    if (result.m_bHungUp) {
      StopTerminal();
      farEnd.Close();
      pty.HangUp();
      std::printf("kt7r-sim: hung up\n");
      if (!OpenLine(pty, farEnd, link, options.m_strLink)) return 2;
      StartTerminal();
    }
  }
  StopTerminal();
  if (expected.IsLoaded()) {
    std::printf("kt7r-sim: %d upgrade(s), %d firmware received whole, %d of them DAMAGED\n", nUpgrades, nStored,
                nDamaged);
    std::fflush(stdout);
  }
  link.Remove();
  // The last answer must reach the host before the line closes, and a host
  // still waiting for an answer that will not come must see its time-out, not
  // a hang-up; a stop request closes the line at once.
  if (!g_bStopRequested.load()) farEnd.WaitUntilRead(SIM_EXIT_LINGER_MS);
  if (bAnswerWithheld) stopSignal.Wait(options.m_config.m_nHostTimeoutMs);
  return nStatus;
}

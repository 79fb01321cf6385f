#include "sim/tool/SimToolOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

const char* const SIM_TOOL_HELP =
    "Usage: kt7r-sim --link PATH [options] [faults]\n"
    "       kt7r-sim --usb-bus PATH --usb SERIAL[,SERIAL...] [USB options] [options] [faults]\n"
    "       kt7r-sim --usb-gadget --usb SERIAL[,...] [USB options] [options] [faults]\n"
    "\n"
    "A simulated KT-7R terminal on a pseudo-terminal. PATH becomes a symbolic link to\n"
    "the line, so that BRIMLOAD_COM3=PATH brimload FILE -COM3 upgrades the terminal.\n"
    "It takes the time-stamp request (command 4), answers it with a reply transfer,\n"
    "and takes the firmware (command 12); a host may also begin with the firmware.\n"
    "Every frame of the host is checked byte for byte; each deviation is printed on\n"
    "standard error. A summary of each upgrade goes to standard output.\n"
    "\n"
    "Options:\n"
    "  --link PATH            the symbolic link to make (required); a symbolic link\n"
    "                         already there is replaced; removed at exit\n"
    "  --out FILE             write each firmware received whole to FILE (replaced\n"
    "                         by every upgrade)\n"
    "  --count N              end after N upgrades (default: serve until SIGINT or\n"
    "                         SIGTERM)\n"
    "  --baud N               pace both directions at the wire time of N bit/s, 8N1\n"
    "                         (10 bit times a byte); default: no pacing\n"
    "  --reply-length N       bytes of reply data, 0 to 1048576 (default 1); byte i\n"
    "                         has the value i mod 256, so the first one is 0\n"
    "  --idle-ms N            a host silent for N ms where it owes a frame has left\n"
    "                         the upgrade (default 8000)\n"
    "  --verbose              trace every frame on standard error\n"
    "  --help                 this text\n"
    "\n"
    "Faults (on the firmware transfer unless said otherwise; BLOCK is a block\n"
    "index counted from 0):\n"
    "  --faults-on-request    the header and block faults below act on the\n"
    "                         time-stamp request transfer instead\n"
    "  --refuse-header        answer the header with status 0 (refused)\n"
    "  --header-result N      answer the header with result byte N (0 to 255)\n"
    "  --ack-status BLOCK:S   answer the first send of BLOCK with status S (1: send\n"
    "                         again; 2 to 255 end the transfer)\n"
    "  --ack-status-always BLOCK:S\n"
    "                         answer every send of BLOCK with status S\n"
    "  --wrong-code BLOCK     answer the first send of BLOCK with the command code\n"
    "                         plus 1; the host must read again, and 300 ms later gets\n"
    "                         the right answer (for the request: it sends again)\n"
    "  --silent BLOCK:TRIES   no answer to the first TRIES sends of BLOCK; from 5 on\n"
    "                         the host gives up\n"
    "  --partial-ack BLOCK[:N]\n"
    "                         answer the first send of BLOCK with only the first N\n"
    "                         bytes (1 to 5, default 3) of its answer, then nothing\n"
    "  --hang-up-after BLOCK  close the line once BLOCK has arrived, without\n"
    "                         answering it; a new line is then linked at PATH\n"
    "  --corrupt-reply BLOCK  reply transfer: the first send of reply BLOCK carries a\n"
    "                         wrong checksum; the host must refuse it, and it is sent\n"
    "                         again\n"
    "  --reply-kind N         reply transfer of kind N (0 to 255, default 4); 8: the\n"
    "                         host checks it and keeps nothing; others: the host\n"
    "                         refuses the first block\n"
    "  --no-request-answer    no answer at all to the time-stamp request's header;\n"
    "                         the host times out and goes on with the firmware\n"
    "  --no-reply             take the time-stamp request, but open no reply transfer\n"
    "\n"
    "Noisy line (the serial line only; both directions, each with a random\n"
    "stream of its own; R is a probability from 0 to 1, such as 1e-4):\n"
    "  --bit-error-rate R     flip each bit that crosses the line with probability R\n"
    "  --drop-rate R          lose each byte with probability R\n"
    "  --insert-rate R        put a random byte before each byte with probability R\n"
    "  --seed N               seed of the noise (default 1): the same seed and the\n"
    "                         same bytes give the same damage\n"
    "  --expect FILE          compare each firmware received whole with FILE; the\n"
    "                         summary adds \"firmware as expected\" or \"firmware\n"
    "                         DAMAGED\" (a block whose errors cancelled out in its\n"
    "                         checksum), and a damaged one makes the exit status 1\n"
    "  On a noisy line the terminal cannot tell the host's faults from the line's:\n"
    "  deviations are counted in the summary but leave the exit status alone, and\n"
    "  each upgrade's summary is followed by what the noise did in each direction.\n"
    "USB terminals (--usb-bus): one simulated KT-7R terminal on USB (vendor 0x1209,\n"
    "product 0x0001, product string KT-7R) per serial number, each with its own\n"
    "upgrades, on a simulated bus that the test stand-ins of hidapi and libudev\n"
    "reach (KT7R_SIM_BUS=PATH, LD_LIBRARY_PATH at their folder). Each terminal has a\n"
    "device file PATH.dev/hidrawN while it is plugged in. Summaries and events go\n"
    "to standard output, each line naming its terminal.\n"
    "  --usb-bus PATH         the bus's socket (instead of --link); --out is then a\n"
    "                         folder: each firmware received whole goes to\n"
    "                         DIR/SERIAL.bin; --count counts the upgrades of all\n"
    "  --usb SERIAL[,...]     the terminals plugged in at the start, in this order\n"
    "  --report-ms N          each 65-byte report takes N ms (0 to 1000, default 1)\n"
    "                         each way, per terminal, as on a full-speed interrupt\n"
    "                         endpoint\n"
    "  --for SERIAL           the faults and settings after it are that terminal's\n"
    "                         alone (on top of those given before any --for)\n"
    "  --plug SERIAL@SECONDS, --unplug SERIAL@SECONDS\n"
    "                         plug in (a new terminal) or unplug at that time after\n"
    "                         the start\n"
    "  --unplug-after SERIAL:BLOCK\n"
    "                         unplug the terminal once firmware BLOCK has arrived,\n"
    "                         unanswered (the first time only)\n"
    "  --fail-reads-after SERIAL:BLOCK\n"
    "                         once firmware BLOCK has arrived, unanswered (the\n"
    "                         first time only), the host's open handles of the\n"
    "                         terminal fail as a hidraw node's do once its device\n"
    "                         is gone, while it stays listed and no change is told;\n"
    "                         it answers nothing more\n"
    "  --refuse-open SERIAL:ERRNO[:N]\n"
    "                         refuse opens of the terminal with ERRNO (EACCES,\n"
    "                         EPERM, EBUSY, ENODEV, ENOENT, ENXIO, EIO or a number)\n"
    "                         once N opens (default 0) have succeeded; with EACCES\n"
    "                         or EPERM its device file's mode becomes 0000 then\n"
    "  --port SERIAL:PORT     the terminal is at this USB port whenever it is\n"
    "                         plugged in, as udev names a USB device (1-1.4); empty:\n"
    "                         on no USB port; default 1-(N+1) for PATH.dev/hidrawN\n"
    "  --udev-ms N            udev takes N ms (0 to 60000, default 0) over each\n"
    "                         plug-in: until then the terminal is listed, but udev\n"
    "                         has not initialised its node, only root may open it\n"
    "                         (opens refused with EACCES, mode 0000) and its add is\n"
    "                         not told, as on a machine whose udev daemon is busy\n"
    "USB gadgets (--usb-gadget, as root, on Linux): the same terminals as USB\n"
    "devices of the kernel itself, each a gadget in configfs on a dummy UDC of its\n"
    "own, so that the host's USB, HID and hidraw drivers and udev serve them and the\n"
    "program runs with the system's hidapi and libudev. Needs a kernel with\n"
    "dummy_hcd and libcomposite (usb_f_hid); loads them where missing (dummy_hcd\n"
    "num=N is_high_speed=0: full speed, one UDC per terminal named on the command line;\n"
    "plugging in more at once needs dummy_hcd loaded with more). Plugging in binds\n"
    "the terminal's gadget to a free UDC, its own of the last plug-in where free, and\n"
    "is said once the host shows its hidraw node (\"A1: plugged in at /dev/hidraw2\n"
    "(usb 3-1, dummy_udc.0)\"); unplugging unbinds it. Every gadget it made is\n"
    "removed at its end, also after SIGINT or SIGTERM; those of a killed run\n"
    "(kt7r-sim.PID.SERIAL) at the next start. --report-ms is then the least time\n"
    "between two reports either way, on top of the bus's own pace. --port,\n"
    "--refuse-open, --fail-reads-after and --udev-ms play the host's side:\n"
    "--usb-bus only.\n"
    "  --usb-gadget           the kernel's USB (instead of --link or --usb-bus);\n"
    "                         --out, --count and the other USB options as above\n"
    "Standard input takes the commands \"plug SERIAL\" (a new terminal, with a fresh\n"
    "upgrade state) and \"unplug SERIAL\", one a line; its end changes nothing.\n"
    "\n"
    "Exit status: 0 when every upgrade went without a host deviation, 1 otherwise,\n"
    "2 for a wrong command line or a failed set-up.\n";

namespace {
// Takes a whole decimal number within nMin to nMax. nValue can be overwritten even when the result
// is false, so callers must go by the result, not by the value.
bool ParseNumber(const std::string& str, long long nMin, long long nMax, long long& nValue) {
  // strtoll would also accept leading spaces and a sign; asking for a digit first refuses " 5",
  // "+5" and "-5".
  if (str.empty() || str[0] < '0' || str[0] > '9') return false;
  char* pEnd = nullptr;
  errno = 0;
  nValue = std::strtoll(str.c_str(), &pEnd, 10);
  // errno, cleared above, shows a number too large for long long; the end check refuses trailing
  // text, so "12x" fails, and so does "0x10", where base 10 stops at the x.
  return errno == 0 && *pEnd == '\0' && nValue >= nMin && nValue <= nMax;
}

// A probability: a decimal number from 0 to 1 (1e-4 and 0.0001 alike).
bool ParseRate(const std::string& str, double& dValue) {
  // The first character must be a digit or a point, which keeps out signs and the words "nan" and
  // "inf" that strtod understands.
  if (str.empty() || !((str[0] >= '0' && str[0] <= '9') || str[0] == '.')) return false;
  char* pEnd = nullptr;
  errno = 0;
  dValue = std::strtod(str.c_str(), &pEnd);
  return errno == 0 && *pEnd == '\0' && dValue >= 0 && dValue <= 1;
}

// BLOCK:VALUE, or BLOCK alone when a default value is given (nDefault >= 0).
bool ParseBlockValue(const std::string& str, long long nMin, long long nMax, long long nDefault, int& nBlock,
                     int& nValue) {
  // Without a colon nColon is npos, and substr(0, npos) below is the whole text, so the block is
  // parsed alike in both forms.
  const size_t nColon = str.find(':');
  long long nB = 0;
  long long nV = nDefault;
  if (!ParseNumber(str.substr(0, nColon), 0, INT_MAX, nB)) return false;
  if (nColon == std::string::npos) {
    // A negative default marks the value as required: "3" is refused with -1, but gives block 3
    // and value 3 with a default of 3. "3:" is refused either way, as the text after the colon is
    // empty.
    if (nDefault < 0) return false;
  } else if (!ParseNumber(str.substr(nColon + 1), nMin, nMax, nV)) {
    return false;
  }
  // Stored only once both parts are good, so a refused text leaves the caller's fields alone. The
  // casts keep the value as long as callers pass an nMax that fits an int.
  nBlock = static_cast<int>(nB);
  nValue = static_cast<int>(nV);
  return true;
}
}  // namespace

bool ParseSimToolOptions(int argc, char** argv, CSimToolOptions& options, std::string& strError) {
  for (int i = 1; i < argc; ++i) {
    CSimConfig& config = options.ConfigInForce();
    CSimFaults& faults = config.m_faults;
    const std::string strOption = argv[i];
    auto value = [&](std::string& str) {
      if (i + 1 >= argc) return false;
      str = argv[++i];
      return true;
    };
    std::string strValue;
    long long n = 0;
    bool bOk = true;
    if (strOption == "--help") {
      options.m_bHelp = true;
    } else if (strOption == "--verbose") {
      options.m_bVerbose = true;
    } else if (strOption == "--faults-on-request") {
      faults.m_nTargetCode = CMD_REQUEST;
    } else if (strOption == "--refuse-header") {
      faults.m_bRefuseHeader = true;
    } else if (strOption == "--no-request-answer") {
      faults.m_bIgnoreRequest = true;
    } else if (strOption == "--no-reply") {
      faults.m_bNoReply = true;
    } else if (strOption == "--usb-gadget") {
      options.m_usb.m_bGadget = true;
    } else if (strOption.rfind("--", 0) != 0) {
      strError = "unexpected argument " + strOption;
      return false;
    } else if (!value(strValue)) {
      strError = "option " + strOption + " is unknown or lacks its value";
      return false;
    } else if (IsSimUsbOption(strOption)) {
      bOk = ParseSimUsbOption(strOption, strValue, options.m_config, options.m_usb);
    } else if (strOption == "--link") {
      options.m_strLink = strValue;
    } else if (strOption == "--out") {
      options.m_strOut = strValue;
    } else if (strOption == "--count") {
      bOk = ParseNumber(strValue, 1, INT_MAX, n);
      options.m_nCount = static_cast<int>(n);
    } else if (strOption == "--baud") {
      bOk = ParseNumber(strValue, 1, 100'000'000, n);
      config.m_nBaud = static_cast<uint32_t>(n);
    } else if (strOption == "--reply-length") {
      bOk = ParseNumber(strValue, 0, SIM_REPLY_LENGTH_MAX, n);
      config.m_nReplyLength = static_cast<uint32_t>(n);
    } else if (strOption == "--reply-kind") {
      bOk = ParseNumber(strValue, 0, 255, n);
      config.m_nReplyKind = static_cast<int>(n);
    } else if (strOption == "--idle-ms") {
      bOk = ParseNumber(strValue, 100, 3'600'000, n);
      config.m_nIdleTimeoutMs = static_cast<int>(n);
    } else if (strOption == "--header-result") {
      bOk = ParseNumber(strValue, 0, 255, n);
      faults.m_nHeaderResult = static_cast<int>(n);
    } else if (strOption == "--ack-status" || strOption == "--ack-status-always") {
      bOk = ParseBlockValue(strValue, 0, 255, -1, faults.m_nAckStatusBlock, faults.m_nAckStatus);
      faults.m_bAckStatusAlways = strOption == "--ack-status-always";
    } else if (strOption == "--wrong-code") {
      bOk = ParseNumber(strValue, 0, INT_MAX, n);
      faults.m_nWrongCodeBlock = static_cast<int>(n);
    } else if (strOption == "--silent") {
      bOk = ParseBlockValue(strValue, 1, INT_MAX, -1, faults.m_nSilentBlock, faults.m_nSilentTries);
    } else if (strOption == "--partial-ack") {
      bOk = ParseBlockValue(strValue, 1, 5, 3, faults.m_nPartialAckBlock, faults.m_nPartialAckBytes);
    } else if (strOption == "--hang-up-after") {
      bOk = ParseNumber(strValue, 0, INT_MAX, n);
      faults.m_nHangUpBlock = static_cast<int>(n);
    } else if (strOption == "--corrupt-reply") {
      bOk = ParseNumber(strValue, 0, INT_MAX, n);
      faults.m_nCorruptReplyBlock = static_cast<int>(n);
    } else if (strOption == "--bit-error-rate") {
      bOk = ParseRate(strValue, options.m_noise.m_dBitErrorRate);
    } else if (strOption == "--drop-rate") {
      bOk = ParseRate(strValue, options.m_noise.m_dDropRate);
    } else if (strOption == "--insert-rate") {
      bOk = ParseRate(strValue, options.m_noise.m_dInsertRate);
    } else if (strOption == "--seed") {
      bOk = ParseNumber(strValue, 0, LLONG_MAX, n);
      options.m_nSeed = static_cast<uint64_t>(n);
    } else if (strOption == "--expect") {
      options.m_strExpect = strValue;
    } else {
      strError = "option " + strOption + " is unknown";
      return false;
    }
    if (!bOk) {
      strError = "option " + strOption + " has a wrong value: " + strValue;
      return false;
    }
  }
  const CSimUsbOptions& usb = options.m_usb;
  const int nModes = !options.m_strLink.empty() + !usb.m_strBus.empty() + usb.m_bGadget;
  if (!options.m_bHelp && nModes != 1) {
    strError = nModes == 0 ? "--link PATH, --usb-bus PATH or --usb-gadget is required"
                           : "--link, --usb-bus and --usb-gadget cannot be used together";
    return false;
  }
  // The noise and the comparison act on the serial line only: refused rather than ignored.
  if (options.m_strLink.empty() && (!options.m_noise.IsQuiet() || !options.m_strExpect.empty())) {
    strError = "the noisy line and --expect serve --link only";
    return false;
  }
  // The kernel opens a gadget's hidraw node and names its port: what the
  // simulated bus plays of the host's side cannot be played there.
  if (usb.m_bGadget &&
      (!usb.m_refusals.empty() || !usb.m_failReadsAfter.empty() || !usb.m_ports.empty() || usb.m_nUdevMs > 0)) {
    strError = "--refuse-open, --fail-reads-after, --port and --udev-ms serve --usb-bus only";
    return false;
  }
  return true;
}

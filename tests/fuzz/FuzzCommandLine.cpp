// Argument vectors of any words through the command line up to the run
// (TakeCommandLine: the options, the arguments with the package build, the
// usage text, --help, --version and --list, the hints, the mode and log
// checks, the firmware held to --sha256), in a scratch folder of firmware
// files and a package folder, over a USB bus of the fuzzer's (none, or one
// terminal that cannot be opened), with standard input at its end.
//
// Properties: the status is 0, 1 or 2; a rejection (2) shows exactly one of
// the documented texts, "REASON : SUBJECT", its subject one the reason
// takes, then the failure lines; an accepted command line prints nothing on
// standard output and its plan is whole; every line on standard error is one
// of the program's ("brimload: ..."). Nothing outside the scratch folder is
// named: an input whose words name paths outside it is left alone.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/cli/CommandLine.h"
#include "app/cli/RunOptions.h"
#include "app/cli/RunPlan.h"
#include "app/cli/TakeCommandLine.h"
#include "app/stop/RunStop.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/ScratchFolder.h"
#include "link/PortKinds.h"
#include "package/Package.h"
#include "platform/FileSystem.h"
#include "platform/HidBus.h"

namespace {

namespace fs = std::filesystem;

// A bus with no terminal, or with one that refuses to be opened (so that a
// listing never pauses for a terminal it opened).
class CRefusingBus : public CHidBus {
 public:
  explicit CRefusingBus(bool bTerminal) : m_bTerminal(bTerminal) {}
  std::vector<CHidInterface> ListInterfaces() override {
    if (!m_bTerminal) return {};
    CHidInterface item;
    item.m_strPath = "/dev/hidraw0";
    item.m_nVendorId = KT7R_VENDOR_ID;
    item.m_nProductId = KT7R_PRODUCT_ID;
    item.m_strSerial = L"0042";
    return {item};
  }
  std::unique_ptr<CHidDevice> OpenPath(const std::string&, CDeviceOpenError& error) override {
    error.m_nError = EACCES;
    error.m_strText = "Permission denied";
    return nullptr;
  }
  std::unique_ptr<CDeviceHold> HoldExclusive(const std::string&, CDeviceOpenError& error) override {
    error.m_nError = EACCES;
    return nullptr;
  }
  std::unique_ptr<CHidChangeWatch> WatchChanges() override { return nullptr; }

 private:
  bool m_bTerminal;
};

// The reasons a rejection gives (app/cli, app/upgrade; README, brimload(1)),
// and what each names after " : ".
enum ESubject {
  SUBJECT_ARGUMENT,  // an argument, or its value after '=', or the text after its '-'
  SUBJECT_OPTION,    // an option's name
  SUBJECT_PAIR,      // two options that exclude each other
  SUBJECT_SERIALS,   // "--serial A #B"
  SUBJECT_WORDS,     // arguments joined by blanks
};
struct CRejection {
  const char* m_pszReason;
  ESubject m_eSubject;
};
constexpr CRejection REJECTIONS[] = {
    {"Invalid File", SUBJECT_ARGUMENT},
    {"Unexpected keyword", SUBJECT_ARGUMENT},
    {"Invalid Port", SUBJECT_ARGUMENT},
    {"Option not for a serial port", SUBJECT_OPTION},
    {"Serial numbers differ", SUBJECT_SERIALS},
    {"Missing firmware file or port", SUBJECT_WORDS},
    {"Firmware differs", SUBJECT_ARGUMENT},
    {"Missing log file", SUBJECT_OPTION},
    {"Missing serial number", SUBJECT_OPTION},
    {"Serial number too long", SUBJECT_OPTION},
    {"Missing port", SUBJECT_OPTION},
    {"IPv6 address not in brackets", SUBJECT_ARGUMENT},
    {"Missing address", SUBJECT_ARGUMENT},
    {"Invalid port", SUBJECT_ARGUMENT},
    {"Missing seconds", SUBJECT_OPTION},
    {"Invalid seconds", SUBJECT_ARGUMENT},
    {"Missing SHA-256", SUBJECT_OPTION},
    {"Invalid SHA-256", SUBJECT_ARGUMENT},
    {"Missing station name", SUBJECT_OPTION},
    {"Invalid station name", SUBJECT_ARGUMENT},
    {"Option taken only alone", SUBJECT_ARGUMENT},
    {"Unknown option", SUBJECT_ARGUMENT},
    {"Options exclude each other", SUBJECT_PAIR},
    {"Option only with --parallel or --watch", SUBJECT_OPTION},
    {"Option not with a serial number", SUBJECT_OPTION},
    {"Log file is the firmware", SUBJECT_ARGUMENT},
    {"Log file is an image", SUBJECT_ARGUMENT},
    {"Log file is the package", SUBJECT_ARGUMENT},
};
constexpr const char* OPTIONS[] = {"--log", "--serial", "--serve", "--finish-within", "--sha256",
                                   "--station", "--bell", "--parallel", "--watch"};
constexpr const char* FAILURE_TRAILER = "------------------------------------------\nFailure !!! - Hit <Enter> to continue.\n";

bool NamesArgument(const std::string& strSubject, const std::vector<std::string>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (strSubject == w || (!w.empty() && strSubject == w.substr(1))) return true;
    const size_t nEquals = w.find('=');
    if (nEquals != std::string::npos && strSubject == w.substr(nEquals + 1)) return true;
  }
  return false;
}

bool IsOption(const std::string& str) {
  for (const char* psz : OPTIONS)
    if (str == psz) return true;
  return false;
}

// Whether the subject is some of the arguments, in order, joined by blanks.
bool JoinsWords(const std::string& strSubject, const std::vector<std::string>& words) {
  for (size_t nFirst = 1; nFirst < words.size(); ++nFirst) {
    std::string strJoined;
    for (size_t i = nFirst; i < words.size(); ++i) {
      strJoined += (i > nFirst ? " " : "") + words[i];
      if (strJoined == strSubject) return true;
    }
  }
  return false;
}

bool SubjectFits(ESubject eSubject, const std::string& strSubject, const std::vector<std::string>& words) {
  switch (eSubject) {
    case SUBJECT_ARGUMENT: return NamesArgument(strSubject, words);
    case SUBJECT_OPTION: return IsOption(strSubject);
    case SUBJECT_PAIR:
      return strSubject == "--parallel --watch" || strSubject == "--parallel --serial" ||
             strSubject == "--watch --serial";
    case SUBJECT_SERIALS: return strSubject.rfind("--serial ", 0) == 0 && strSubject.find(" #") != std::string::npos;
    case SUBJECT_WORDS: return JoinsWords(strSubject, words);
  }
  return false;
}

// The rejection shown on standard output: "\nREASON : SUBJECT\n" and the trailer.
std::string RejectionProblem(const std::string& strOut, const std::vector<std::string>& words) {
  const std::string strTrailer = FAILURE_TRAILER;
  if (strOut.size() < 1 + strTrailer.size() || strOut[0] != '\n' ||
      strOut.compare(strOut.size() - strTrailer.size(), strTrailer.size(), strTrailer) != 0)
    return "not a rejection's lines";
  const std::string strMessage = strOut.substr(1, strOut.size() - 1 - strTrailer.size());
  if (strMessage.empty() || strMessage.back() != '\n') return "no line end after the message";
  for (const CRejection& rejection : REJECTIONS) {
    const std::string strReason = std::string(rejection.m_pszReason) + " : ";
    if (strMessage.rfind(strReason, 0) != 0) continue;
    const std::string strSubject = strMessage.substr(strReason.size(), strMessage.size() - strReason.size() - 1);
    return SubjectFits(rejection.m_eSubject, strSubject, words) ? std::string() : "subject " + strSubject;
  }
  return "an undocumented rejection";
}

// What a word may not be: a path outside the scratch folder (absolute, from
// the home folder, a drive, or up through "..").
bool LeavesScratch(const std::string& strWord) {
  if (strWord.find("..") != std::string::npos) return true;
  for (size_t i = 0; i <= strWord.size(); ++i) {
    if (i > 0 && strWord[i - 1] != '=') continue;  // a word's start, or a value's after '='
    if (i < strWord.size() && (strWord[i] == '/' || strWord[i] == '\\' || strWord[i] == '~')) return true;
    if (i + 1 < strWord.size() && strWord[i + 1] == ':') return true;
  }
  return false;
}

// The whole of a file that standard output or error went to.
class CCapture {
 public:
  CCapture(FILE* pStream, const fs::path& path) : m_pStream(pStream), m_path(path) {}
  void Begin() {
    std::fflush(m_pStream);
    m_nSaved = dup(fileno(m_pStream));
    FILE* pFile = std::fopen(m_path.string().c_str(), "wb");
    if (pFile == nullptr || m_nSaved < 0) FuzzCheckFailed("a capture file", __FILE__, __LINE__, m_path.string());
    dup2(fileno(pFile), fileno(m_pStream));
    std::fclose(pFile);
  }
  std::string End() {
    std::fflush(m_pStream);
    dup2(m_nSaved, fileno(m_pStream));
    close(m_nSaved);
    std::ifstream file(m_path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  FILE* m_pStream;
  fs::path m_path;
  int m_nSaved = -1;
};

struct CSetup {
  CScratchFolder m_scratch{"command-line"};
  fs::path m_capture;
  CSetup() {
    const fs::path work = m_scratch.Path() / "work";
    m_capture = m_scratch.Path() / "capture";
    fs::create_directories(work / "pkg");
    fs::create_directories(work / "folder");
    fs::create_directories(m_capture);
    for (const char* pszName : {"fw.bin", "pkg/fw.bin", "pkg/System1.bin", "pkg/System2.bin", "log.txt"}) {
      std::ofstream file(work / pszName, std::ios::binary);
      file << "firmware bytes of " << pszName;
    }
    fs::current_path(work);
    // Enter is never waited for: standard input is at its end.
#ifdef _WIN32
    if (std::freopen("NUL", "r", stdin) == nullptr) std::abort();
#else
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
#endif
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CSetup setup;
  // Words split at NUL bytes; the first byte chooses the bus.
  if (nSize == 0) return 0;
  const bool bTerminal = (pData[0] & 1) != 0;
  std::vector<std::string> words(1);
  for (size_t i = 1; i < nSize && words.size() <= 12; ++i) {
    if (pData[i] == 0)
      words.emplace_back();
    else
      words.back() += static_cast<char>(pData[i]);
  }
  if (words.size() > 12) words.pop_back();
  for (const std::string& strWord : words)
    if (LeavesScratch(strWord)) return 0;
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (const std::string& strWord : words) {
    storage.emplace_back(strWord.begin(), strWord.end());
    storage.back().push_back('\0');
  }
  for (std::vector<char>& word : storage) argv.push_back(word.data());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  // A package folder's firmware that is not a file would end the process
  // (BuildPackage's way out after a failed build): such an input is left alone.
  if (argc >= 3) {
    CRunOptions options;
    std::vector<char*> arguments;
    std::string strHint;
    if (TakeRunOptions(argc, argv.data(), options, arguments, strHint).empty() && arguments.size() >= 3) {
      const std::string strFirmware = arguments[1];
      const size_t nSeparator = strFirmware.find_last_of("/\\");
      const std::string strFolder =
          nSeparator == std::string::npos ? std::string() : strFirmware.substr(0, nSeparator + 1);
      std::error_code error;
      if (strFirmware.size() < TEXT_BUFFER_SIZE && EntryExists((strFolder + PACKAGE_IPL_IMAGE_NAME).c_str()) &&
          EntryExists((strFolder + PACKAGE_BOOT_IMAGE_NAME).c_str()) && !fs::is_regular_file(strFirmware, error))
        return 0;
    }
  }

  CRefusingBus bus(bTerminal);
  CRunStop stop;
  CRunPlan plan;
  CRunFirmware firmware;
  int nStatus = -1;
  CCapture out(stdout, setup.m_capture / "out");
  CCapture err(stderr, setup.m_capture / "err");
  out.Begin();
  err.Begin();
  const bool bRun = TakeCommandLine(argc, argv.data(), bus, stop, plan, firmware, nStatus);
  RemoveBuiltPackage();
  const std::string strErr = err.End();
  const std::string strOut = out.End();

  FUZZ_CHECK(nStatus == 0 || nStatus == 1 || nStatus == 2);
  if (bRun) {
    FUZZ_CHECK(nStatus == 0);
    FUZZ_CHECK_MSG(strOut.empty(), strOut);
    FUZZ_CHECK(plan.m_nPortKind == PORT_COM || plan.m_nPortKind == PORT_USB);
    FUZZ_CHECK(plan.m_nPortKind != PORT_COM || (plan.m_nComPort >= 1 && plan.m_nComPort <= 255));
    FUZZ_CHECK(!plan.m_strFirmware.empty() && !plan.m_strSendPath.empty());
  } else if (nStatus == 2) {
    const std::string strProblem = RejectionProblem(strOut, words);
    FUZZ_CHECK_MSG(strProblem.empty(), strProblem + ": " + strOut);
  } else if (nStatus == 1) {
    FUZZ_CHECK(argc == 2 && words[1] == "--list");
  } else {
    // The usage text, the help or the version.
    FUZZ_CHECK_MSG(strOut.rfind(" Brimload for KT-7R [Version 2.01]\n", 0) == 0 || strOut == "brimload 2.01\n" ||
                       (argc == 2 && words[1] == "--list"),
                   strOut);
  }
  // Standard error: the program's own lines, one each.
  for (size_t nStart = 0; nStart < strErr.size();) {
    const size_t nEnd = strErr.find('\n', nStart);
    FUZZ_CHECK_MSG(nEnd != std::string::npos, "a line without its end: " + strErr.substr(nStart));
    FUZZ_CHECK_MSG(strErr.compare(nStart, 10, "brimload: ") == 0, strErr.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return 0;
}

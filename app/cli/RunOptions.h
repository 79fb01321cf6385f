#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The options that come before the firmware file, GNU style:
//   brimload [--parallel | --watch] [--log FILE] [--bell] [--serve [ADDRESS:]PORT] [--finish-within SECONDS]
//            [--station NAME] FILE -USB ['#SERIAL']
//   brimload [--log FILE] [--bell] --serial SERIAL FILE -USB
//   brimload [--log FILE] FILE -COMn
// and [--sha256 HEX] with any of them.
// Only arguments that begin with "--" are options; "--" itself ends them, so
// that a firmware file whose name begins with "--" is given after it (or as
// ./--name).
struct CRunOptions {
  bool m_bParallel = false;  // every USB terminal at once
  bool m_bWatch = false;     // upgrade USB terminals as they are plugged in
  std::string m_strLogPath;  // the upgrade log; empty without --log
  // --serial: the one USB terminal, as -USB '#SERIAL' chooses it (a leading
  // '#' is dropped); empty without it. A shell takes an unquoted #SERIAL for a
  // comment, which made "-USB #0042" upgrade every terminal.
  std::string m_strSerial;
  bool m_bBell = false;  // --bell: ring when a terminal fails and when none is under way any more
  // --serve [ADDRESS:]PORT: the station's page; m_nServePort is -1 without
  // it (0: the system chooses). The address is the local machine's unless
  // one is named.
  std::string m_strServeAddress = "127.0.0.1";
  int32_t m_nServePort = -1;
  // --finish-within SECONDS: after a station's first stop signal the
  // upgrades under way have at most this long to finish before they are cut
  // and recorded as interrupted; 0 without it (their own time-outs).
  int32_t m_nFinishWithinS = 0;
  // --sha256 HEX: the SHA-256 of what is sent (the package when one is
  // built), in lower case; empty without it. Any other firmware is refused
  // before a terminal is touched: the wrong file in the firmware folder would
  // otherwise reach a whole crate.
  std::string m_strSha256;
  // --station NAME: the station's name in its records, page and metrics;
  // empty without it (the host's name stands for it).
  std::string m_strStation;
};

struct CRunPlan;

// Takes the options from the front of the arguments into options, and the
// program's name with the arguments that follow the options into arguments.
// Returns the message of a rejected option ("Unknown option : --x\n" and the
// like, for PresentFailure), or empty when the options are accepted; with a
// rejection, strHint may name the option that was meant (for standard error).
std::string TakeRunOptions(int argc, char* argv[], CRunOptions& options, std::vector<char*>& arguments,
                           std::string& strHint);

// The checks that need the accepted port, made once ParseArguments has
// accepted the rest: the message of a rejected option, or empty.
std::string CheckRunModes(const CRunPlan& plan);

// Whether a station may be named so: 1 to 64 letters, digits, '-', '_' and
// '.', which a metric's label, a file name and a log reader all take as they are.
bool IsValidStationName(const std::string& strName);

// The --log file checked against the files of the run, once ParseArguments has
// accepted them: the message of a rejected option when the log is the
// firmware file, one of the package's images or the package itself (the same
// file under any name), or empty.
std::string CheckLogPath(const CRunPlan& plan);

// A second process for the upgrade log's tests: appends COUNT records to the
// log LOG, each naming TAG as its firmware and its number as its blocks, with
// a reason of REASON_BYTES bytes so that lines are long.
//   upgrade-log-writer LOG TAG COUNT REASON_BYTES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/record/UpgradeLog.h"
#include "link/PortKinds.h"

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: upgrade-log-writer LOG TAG COUNT REASON_BYTES\n");
    return 2;
  }
  CUpgradeLog log;
  std::string strReason;
  if (!log.Open(argv[1], strReason)) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], strReason.c_str());
    return 1;
  }
  const long nCount = std::strtol(argv[3], nullptr, 10);
  const std::string strLongReason(static_cast<size_t>(std::strtol(argv[4], nullptr, 10)), argv[2][0]);
  for (long n = 0; n < nCount; ++n) {
    CUpgradeRecord record = BeginUpgradeRecord();
    record.m_nPortKind = PORT_COM;
    record.m_nComPort = 1;
    record.m_strFirmware = argv[2];
    record.m_nBlocks = static_cast<uint64_t>(n);
    EndUpgradeRecord(record, UPGRADE_FAILED, strLongReason);
    CLogWrite write;
    if (!log.Write(record, write)) {
      std::fprintf(stderr, "cannot write: %s\n", write.m_strReason.c_str());
      return 1;
    }
  }
  return 0;
}

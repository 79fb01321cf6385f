#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/stop/UnderWayUpgrade.h"

// The upgrades under way, for whatever ends the run: a stop closes their links
// and, before the process exits, writes the record of each one that has not
// written its own. An upgrade is in the registry from its construction to its
// destruction; Remove waits for a stop that is closing or recording it, so
// that nothing here ever reaches an upgrade that is gone.
class CUpgradeRegistry {
 public:
  void Add(CUnderWayUpgrade& upgrade);
  void Remove(CUnderWayUpgrade& upgrade);
  // Closes the link of every upgrade under way, and of every one added later.
  void CloseAll();
  // Records every upgrade under way that has not been recorded, as
  // interrupted with the blocks it reached, with strReason. Returns the names of those
  // recorded as interrupted: the terminals to upgrade again.
  std::vector<std::string> RecordEveryUnderWay(const std::string& strReason);
  bool IsClosed();
  size_t Count();

 private:
  std::mutex m_mutex;
  std::vector<CUnderWayUpgrade*> m_upgrades;
  bool m_bClosed = false;
};

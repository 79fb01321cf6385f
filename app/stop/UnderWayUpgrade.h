#pragma once

#include <string>

// What the stop's registry needs of an upgrade under way, from any thread:
// an ending closes its link and writes its record when the upgrade's own
// thread cannot. The registry knows its upgrades through this alone.
class CUnderWayUpgrade {
 public:
  // Closes the link, which ends the transfer under way at once.
  virtual void CloseLink() = 0;
  // Writes the record as interrupted with the blocks reached, unless it is
  // written; true when this call recorded it as interrupted: the terminal
  // has to be upgraded again.
  virtual bool RecordInterrupted(const std::string& strReason) = 0;
  // The name a person knows the terminal by.
  virtual std::string Name() const = 0;

 protected:
  ~CUnderWayUpgrade() = default;
};

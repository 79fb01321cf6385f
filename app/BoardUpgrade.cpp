/*
 * Takes one terminal through its upgrade and shows the end on a board shared with others. A live
 * board gets a row fed by the transfer observer; otherwise the upgrade keeps its output and one
 * piece of text is printed at the end. An interruption is checked after the open and again after
 * the close, and the second check returns before anything is shown.
 */
#include "app/BoardUpgrade.h"

#include <optional>

#include "app/RowProgress.h"
#include "app/TerminalBoard.h"
#include "app/TerminalUpgrade.h"
#include "link/TerminalLink.h"

namespace {

// The dots of a terminal whose text is not shown.
class CNoMarks : public CTransferObserver {
 public:
  void OnTransferStart(int, uint32_t) override {}
  void OnBlockWritten(bool) override {}
  void OnBlockAccepted(uint32_t) override {}
};

}  // namespace

std::string OutcomeLine(const CTerminalUpgrade& upgrade, const std::string& strName) {
  // Carries its own ": ", so an outcome without a reason ends at the name.
  const std::string strReason = upgrade.Reason().empty() ? std::string() : ": " + upgrade.Reason();
  switch (upgrade.Outcome()) {
    case UPGRADE_SUCCESS: return "Upgraded: " + strName;
    case UPGRADE_OPEN_FAILED: return "Not opened: " + strName + strReason;
    case UPGRADE_INTERRUPTED: return "Interrupted: " + strName;
    default: return "Failed: " + strName + strReason;
  }
}

void UpgradeOnBoard(CTerminalUpgrade& upgrade, const CTerminalInfo& info, CTerminalBoard& board, EBoardText eText) {
  const std::string& strName = info.m_strDescription;
  upgrade.SetReasonSink(
      [&board, strName](const std::string& strReason) { board.PrintError("brimload: " + strName + ": " + strReason); });
  // Said through the board, with the terminal's name.
  upgrade.Link().SetOpenFailuresSaid(false);
  // Both observers are declared outside the branches because the upgrade gets only a pointer and
  // uses it until it is detached below.
  CNoMarks noMarks;
  std::optional<CRowProgress> progress;
  const bool bAsOneAfterAnother = !board.IsLive() && eText == BOARD_TEXT_AS_ONE_AFTER_ANOTHER;
  if (board.IsLive()) {
    progress.emplace(board, strName);
    upgrade.SetObserver(&*progress);
  } else {
    upgrade.KeepOutput();
    if (eText == BOARD_TEXT_OUTCOME_LINE) upgrade.SetObserver(&noMarks);
    upgrade.Print("USB Port:" + strName + "\n");
  }

  const int nOpened = upgrade.OpenUsb(info);
  int nResult = nOpened;
  if (!upgrade.FinishIfInterrupted()) {
    if (nOpened != 0) {
      board.PrintError("brimload: " + upgrade.Link().GetOpenFailure());
    } else {
      upgrade.SendTimeStamp();
      nResult = upgrade.SendFirmware();
    }
  }
  // The link's threads end here, before anything is shown.
  upgrade.Close();
  // Detach first: the next line destroys the row that the pointer refers to.
  upgrade.SetObserver(nullptr);
  progress.reset();
  if (upgrade.FinishIfInterrupted()) return;
  upgrade.Finish();

  if (bAsOneAfterAnother) {
    // After a successful open, a failed send adds the failure text and a line end, a good one just
    // the line end. A failed open adds nothing to its "USB Port:" line.
    if (nOpened == 0) upgrade.Print(std::string(nResult != 0 ? "\nFailure !!! - Upgrade fail!!" : "") + "\n");
    board.PrintOutput(upgrade.Output());
  } else {
    board.PrintOutput(OutcomeLine(upgrade, strName) + "\n");
  }
}

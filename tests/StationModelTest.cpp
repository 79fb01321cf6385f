// The station model that the upgrade threads of a run update and its views
// draw: the slots' life cycle, the counts, the journal, the waits for a
// change, the memory a long session takes, and the slot a real transfer feeds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/model/SlotProgress.h"
#include "app/model/StationModel.h"
#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"
#include "support/ScriptedChannel.h"

namespace {

using namespace std::chrono_literals;

// The slot with nId in a snapshot; fails the test when it is not there.
CSlot SlotOf(const CStationModel& model, int nId) {
  for (const CSlot& slot : model.Snapshot(0).m_slots)
    if (slot.m_nId == nId) return slot;
  ADD_FAILURE() << "no slot " << nId;
  return CSlot{};
}

TEST(StationModel, SlotGoesFromOpeningThroughItsTransfersToItsEnd) {
  CStationModel model;
  const int nId = model.AddSlot("/dev/hidraw3", "1234", "KT-7R-1234");
  CSlot slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_eState, SLOT_OPENING);
  EXPECT_EQ(slot.m_strPath, "/dev/hidraw3");
  EXPECT_EQ(slot.m_strSerial, "1234");
  EXPECT_EQ(slot.m_strName, "KT-7R-1234");
  EXPECT_EQ(model.Counts().m_nUnderWay, 1);

  model.StartTransfer(nId, SLOT_TIME_STAMP, 17);
  model.SetDone(nId, 17);
  model.StartTransfer(nId, SLOT_FIRMWARE, 4096);
  slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_eState, SLOT_FIRMWARE);
  EXPECT_EQ(slot.m_nDone, 0u) << "a new transfer starts from nothing";
  EXPECT_EQ(slot.m_nTotal, 4096u);
  EXPECT_GE(slot.m_tPhaseStart, slot.m_tStart);

  EXPECT_EQ(slot.m_tProgress, slot.m_tPhaseStart) << "a transfer's start is its first progress";
  std::this_thread::sleep_for(2ms);
  model.SetDone(nId, 1024);
  const auto tAccepted = SlotOf(model, nId).m_tProgress;
  EXPECT_GT(tAccepted, slot.m_tPhaseStart) << "a block accepted is progress";
  std::this_thread::sleep_for(2ms);
  model.AddResend(nId);
  model.SetNote(nId, "no answer, try 2 of 5");
  slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_tProgress, tAccepted) << "a resend and a missed answer are none";
  EXPECT_EQ(slot.m_nDone, 1024u);
  EXPECT_EQ(slot.m_nResends, 1u);
  EXPECT_EQ(slot.m_strNote, "no answer, try 2 of 5");
  model.SetDone(nId, 2048);
  EXPECT_EQ(SlotOf(model, nId).m_strNote, "") << "an accepted block ends the silence";

  model.Finish(nId, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
  slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_eState, SLOT_FAILED);
  EXPECT_EQ(slot.m_strReason, "the terminal refused the firmware");
  EXPECT_EQ(slot.m_strBrief, "refused the firmware");
  EXPECT_GE(slot.m_tEnd, slot.m_tPhaseStart);

  // A finished slot takes no more updates and ends once.
  const uint64_t nVersion = model.Version();
  model.SetDone(nId, 4096);
  model.Finish(nId, SLOT_UPGRADED, "");
  model.SetState(nId, SLOT_FIRMWARE);
  EXPECT_EQ(SlotOf(model, nId).m_eState, SLOT_FAILED);
  EXPECT_EQ(model.Version(), nVersion);
  const CSlotCounts counts = model.Counts();
  EXPECT_EQ(counts.m_nFailed, 1);
  EXPECT_EQ(counts.m_nUpgraded, 0);
  EXPECT_EQ(counts.m_nUnderWay, 0);
}

TEST(StationModel, CountsFollowHowEachUpgradeEnds) {
  struct CCase {
    const char* pszName;
    std::vector<ESlotState> ends;  // SLOT_OPENING: still under way
    CSlotCounts expected;
  };
  const std::vector<CCase> cases = {
      {"none", {}, {0, 0, 0, 0}},
      {"all under way", {SLOT_OPENING, SLOT_OPENING}, {0, 0, 0, 2}},
      {"mixed", {SLOT_UPGRADED, SLOT_FAILED, SLOT_UPGRADED, SLOT_INTERRUPTED, SLOT_OPENING}, {2, 1, 1, 1}},
      {"all failed", {SLOT_FAILED, SLOT_FAILED, SLOT_FAILED}, {0, 3, 0, 0}},
  };
  for (const CCase& c : cases) {
    CStationModel model;
    for (ESlotState eEnd : c.ends) {
      const int nId = model.AddSlot("", "", "T");
      // Through SetState too: a finishing state finishes the slot.
      if (eEnd == SLOT_INTERRUPTED)
        model.SetState(nId, eEnd);
      else if (eEnd != SLOT_OPENING)
        model.Finish(nId, eEnd, "");
    }
    const CSlotCounts counts = model.Counts();
    EXPECT_EQ(counts.m_nUpgraded, c.expected.m_nUpgraded) << c.pszName;
    EXPECT_EQ(counts.m_nFailed, c.expected.m_nFailed) << c.pszName;
    EXPECT_EQ(counts.m_nInterrupted, c.expected.m_nInterrupted) << c.pszName;
    EXPECT_EQ(counts.m_nUnderWay, c.expected.m_nUnderWay) << c.pszName;
    EXPECT_EQ(model.Snapshot(0).m_counts.m_nUnderWay, c.expected.m_nUnderWay) << c.pszName;
  }
}

// Texts said by many threads at once come out whole, each thread's in the
// order it said them; what a view has written goes.
TEST(StationModel, JournalKeepsEachTextWholeAndInOrderAcrossThreads) {
  CStationModel model;
  constexpr int THREADS = 8;
  constexpr int TEXTS = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&model, t] {
      for (int i = 0; i < TEXTS; ++i) {
        const std::string strText = "thread " + std::to_string(t) + " text " + std::to_string(i);
        model.Say(i % 2 == 0 ? STREAM_OUTPUT : STREAM_ERROR, i % 2 == 0 ? strText + "\n" : strText);
      }
    });
  for (std::thread& thread : threads) thread.join();

  // Read in two pieces, as a view that writes part of it and comes back.
  CStationSnapshot first = model.Snapshot(0, false);
  ASSERT_EQ(first.m_journal.size(), static_cast<size_t>(THREADS * TEXTS));
  EXPECT_TRUE(first.m_slots.empty()) << "asked without the slots";
  model.DropJournal(1000);
  CStationSnapshot rest = model.Snapshot(1000);
  ASSERT_EQ(rest.m_journal.size(), static_cast<size_t>(THREADS * TEXTS - 1000));
  EXPECT_EQ(rest.m_nJournalEnd, static_cast<uint64_t>(THREADS * TEXTS));
  for (size_t i = 0; i < rest.m_journal.size(); ++i)
    EXPECT_EQ(rest.m_journal[i].m_strText, first.m_journal[1000 + i].m_strText);
  EXPECT_EQ(model.Snapshot(0).m_journal.size(), rest.m_journal.size()) << "the entries before 1000 are gone";

  std::map<int, int> next;
  for (const CJournalEntry& entry : first.m_journal) {
    int nThread = -1, nText = -1;
    ASSERT_EQ(std::sscanf(entry.m_strText.c_str(), "thread %d text %d", &nThread, &nText), 2) << entry.m_strText;
    EXPECT_EQ(nText, next[nThread]++) << "thread " << nThread;
    EXPECT_EQ(entry.m_eStream, nText % 2 == 0 ? STREAM_OUTPUT : STREAM_ERROR);
    EXPECT_EQ(entry.m_strText.back() == '\n', nText % 2 == 0);
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], TEXTS);

  model.DropJournal(rest.m_nJournalEnd);
  EXPECT_TRUE(model.Snapshot(0).m_journal.empty());
  model.Say(STREAM_OUTPUT, "later\n");
  const CStationSnapshot later = model.Snapshot(rest.m_nJournalEnd);
  ASSERT_EQ(later.m_journal.size(), 1u);
  EXPECT_EQ(later.m_journal[0].m_strText, "later\n");
}

TEST(StationModel, WaitForChangeWakesOnAChangeAndOtherwiseTimesOut) {
  CStationModel model;
  const int nId = model.AddSlot("", "", "T");
  const uint64_t nSeen = model.Version();
  EXPECT_FALSE(model.WaitForChange(nSeen, 20ms)) << "nothing changed";

  // Each kind of update wakes a waiter that waits far longer than it takes.
  const std::vector<std::pair<const char*, std::function<void()>>> updates = {
      {"progress", [&] { model.SetDone(nId, 10); }},
      {"text", [&] { model.Say(STREAM_ERROR, "a line"); }},
      {"footer", [&] { model.SetFooter({"counts"}); }},
      {"wake", [&] { model.Wake(); }},
      {"finish", [&] { model.Finish(nId, SLOT_UPGRADED, ""); }},
  };
  for (const auto& [pszName, fnUpdate] : updates) {
    const uint64_t nBefore = model.Version();
    std::atomic<bool> bWoken{false};
    std::thread waiter([&] { bWoken = model.WaitForChange(nBefore, 30s); });
    std::this_thread::sleep_for(20ms);
    fnUpdate();
    waiter.join();
    EXPECT_TRUE(bWoken) << pszName;
    EXPECT_GT(model.Version(), nBefore) << pszName;
  }

  // Closed, every wait returns at once, for good.
  std::thread waiter([&] { EXPECT_TRUE(model.WaitForChange(model.Version(), 30s)); });
  std::this_thread::sleep_for(20ms);
  model.Close();
  waiter.join();
  EXPECT_TRUE(model.WaitForChange(model.Version(), 30s));
  EXPECT_TRUE(model.Snapshot(0).m_bClosed);
}

// A station that runs for a shift, a new port each time (a hub's ports come
// and go): of its finished slots only the last few stay, the counts keep them
// all, and a slot under way all along stays.
TEST(StationModel, ManyFinishedSlotsTakeBoundedMemory) {
  constexpr size_t KEPT = 8;
  CStationModel model(KEPT);
  const int nLong = model.AddSlot("/dev/hidraw0", "long", "long");
  constexpr int UPGRADES = 20000;
  int nLast = 0;
  for (int i = 0; i < UPGRADES; ++i) {
    nLast = model.AddSlot("/dev/hidraw" + std::to_string(i + 1), std::to_string(i), "T" + std::to_string(i));
    model.StartTransfer(nLast, SLOT_FIRMWARE, 100);
    model.Finish(nLast, i % 10 == 0 ? SLOT_FAILED : SLOT_UPGRADED, i % 10 == 0 ? "refused" : "");
    model.Say(STREAM_OUTPUT, "Upgraded\n");
    model.DropJournal(model.Snapshot(0, false).m_nJournalEnd);
  }
  const CStationSnapshot snapshot = model.Snapshot(0);
  ASSERT_EQ(snapshot.m_slots.size(), KEPT + 1);
  EXPECT_EQ(snapshot.m_slots.front().m_nId, nLong);
  EXPECT_EQ(snapshot.m_slots.front().m_eState, SLOT_OPENING);
  for (size_t i = 1; i < snapshot.m_slots.size(); ++i)
    EXPECT_EQ(snapshot.m_slots[i].m_nId, nLast - static_cast<int>(KEPT - i)) << "the last ones, in order";
  EXPECT_EQ(snapshot.m_counts.m_nUpgraded, UPGRADES - UPGRADES / 10);
  EXPECT_EQ(snapshot.m_counts.m_nFailed, UPGRADES / 10);
  EXPECT_EQ(snapshot.m_counts.m_nUnderWay, 1);
  EXPECT_EQ(snapshot.m_terminals.m_nUpgraded, UPGRADES - UPGRADES / 10) << "a terminal each";
  EXPECT_EQ(snapshot.m_terminals.m_nFailed, UPGRADES / 10);
  EXPECT_EQ(model.TerminalOutcomes().size(), static_cast<size_t>(UPGRADES));
  EXPECT_TRUE(snapshot.m_journal.empty());
  EXPECT_EQ(snapshot.m_nJournalEnd, static_cast<uint64_t>(UPGRADES));
  // A slot dropped takes no update, and does not come back.
  const uint64_t nVersion = model.Version();
  model.SetDone(nLong + 1, 50);
  EXPECT_EQ(model.Version(), nVersion);
  EXPECT_EQ(model.Snapshot(0).m_slots.size(), KEPT + 1);
}

TEST(StationModel, PathsGoInNaturalOrder) {
  const std::vector<std::tuple<const char*, const char*, bool>> pairs = {
      {"/dev/hidraw2", "/dev/hidraw10", true},
      {"/dev/hidraw10", "/dev/hidraw2", false},
      {"/dev/hidraw9", "/dev/hidraw9", false},
      {"/dev/hidraw", "/dev/hidraw0", true},
      {"/dev/hidraw02", "/dev/hidraw2", true},  // equal as numbers: byte order
      {"/dev/hidraw2", "/dev/hidraw02", false},
      {"/dev/hidraw99999999999999999999", "/dev/hidraw100000000000000000000", true},  // longer than any integer
      {"1-2.10:1.0", "1-2.9:1.0", false},
      {"1-2.3:1.0", "1-10.1:1.0", true},
      {"", "/dev/hidraw0", true},
      {"COM3", "COM12", true},
      {"usb-a", "usb-b", true},
  };
  for (const auto& [pszA, pszB, bBefore] : pairs)
    EXPECT_EQ(CStationModel::PathBefore(pszA, pszB), bBefore) << pszA << " before " << pszB;
}

// The board's rows go by port whatever the order the upgrades started in; a
// finished one stays with its end until the next upgrade at its port takes
// its place; an unplugged terminal's finished row says so and stays.
TEST(StationModel, BoardIsKeyedByPortInNaturalOrder) {
  CStationModel model;
  auto paths = [&] {
    std::vector<std::string> result;
    for (const CSlot& slot : model.Snapshot(0).m_slots) result.push_back(slot.m_strPath);
    return result;
  };
  const int n10 = model.AddSlot("/dev/hidraw10", "A", "A");
  const int n2 = model.AddSlot("/dev/hidraw2", "B", "B");
  model.AddSlot("/dev/hidraw3", "C", "C");
  const int n1 = model.AddSlot("/dev/hidraw1", "D", "D");
  const std::vector<std::string> order = {"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3", "/dev/hidraw10"};
  EXPECT_EQ(paths(), order);

  model.Finish(n2, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
  model.Finish(n10, SLOT_UPGRADED, "");
  EXPECT_EQ(paths(), order) << "finished slots keep their rows";
  EXPECT_EQ(SlotOf(model, n2).m_eState, SLOT_FAILED);

  // Unplugged: the finished slot says so; the one under way takes nothing.
  uint64_t nVersion = model.Version();
  model.MarkUnplugged("/dev/hidraw2");
  model.MarkUnplugged("/dev/hidraw1");
  EXPECT_TRUE(SlotOf(model, n2).m_bUnplugged);
  EXPECT_FALSE(SlotOf(model, n1).m_bUnplugged);
  EXPECT_EQ(model.Version(), nVersion + 1);
  EXPECT_EQ(paths(), order);

  // Plugged in again at its port: a new slot in the old one's place.
  const int nAgain = model.AddSlot("/dev/hidraw2", "B", "B");
  EXPECT_NE(nAgain, n2);
  EXPECT_EQ(paths(), order);
  const CStationSnapshot snapshot = model.Snapshot(0);
  EXPECT_EQ(snapshot.m_slots[1].m_nId, nAgain);
  EXPECT_EQ(snapshot.m_slots[1].m_eState, SLOT_OPENING);
  EXPECT_FALSE(snapshot.m_slots[1].m_bUnplugged);
  nVersion = model.Version();
  model.SetDone(n2, 5);
  EXPECT_EQ(model.Version(), nVersion) << "the slot replaced is gone";

  // A port with an upgrade under way keeps it: a second one there goes after it.
  const int nSecond = model.AddSlot("/dev/hidraw1", "E", "E");
  const CStationSnapshot both = model.Snapshot(0);
  ASSERT_EQ(both.m_slots.size(), 5u);
  EXPECT_EQ(both.m_slots[0].m_nId, n1);
  EXPECT_EQ(both.m_slots[1].m_nId, nSecond);
}

// Each terminal keeps the outcome of its last attempt: the counts by
// terminal follow it, while the attempts are counted as well.
TEST(StationModel, TerminalsAreCountedByTheirLastAttempt) {
  CStationModel model;
  struct CAttempt {
    const char* pszPath;
    const char* pszSerial;
    ESlotState eEnd;  // SLOT_OPENING: still under way
    const char* pszReason;
    const char* pszBrief;
  };
  const std::vector<CAttempt> attempts = {
      {"/dev/hidraw2", "P01", SLOT_FAILED, "no answer from the terminal", "not answering"},
      {"/dev/hidraw3", "P02", SLOT_UPGRADED, "", ""},
      {"/dev/hidraw5", "", SLOT_FAILED, "the terminal refused the firmware", ""},  // known by its port
      {"/dev/hidraw4", "P01", SLOT_UPGRADED, "", ""},                              // P01 again, elsewhere: passes
      {"/dev/hidraw5", "", SLOT_FAILED, "the terminal was unplugged", "unplugged"},
      {"/dev/hidraw6", "P04", SLOT_INTERRUPTED, "interrupted", ""},
      {"/dev/hidraw7", "P05", SLOT_OPENING, "", ""},
      {"/dev/hidraw3", "P02", SLOT_OPENING, "", ""},  // upgraded before, under way again
  };
  for (const CAttempt& attempt : attempts) {
    const int nId = model.AddSlot(attempt.pszPath, attempt.pszSerial, std::string("KT-7R-") + attempt.pszSerial);
    if (attempt.eEnd != SLOT_OPENING) model.Finish(nId, attempt.eEnd, attempt.pszReason, attempt.pszBrief);
  }

  const std::vector<CTerminalOutcome> outcomes = model.TerminalOutcomes();
  ASSERT_EQ(outcomes.size(), 4u) << "P05 has no attempt finished";
  const std::vector<std::tuple<std::string, std::string, ESlotState, std::string>> expected = {
      {"P01", "/dev/hidraw4", SLOT_UPGRADED, ""},
      {"P02", "/dev/hidraw3", SLOT_UPGRADED, ""},
      {"", "/dev/hidraw5", SLOT_FAILED, "unplugged"},
      {"P04", "/dev/hidraw6", SLOT_INTERRUPTED, "interrupted"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [strSerial, strPath, eState, strBrief] = expected[i];
    EXPECT_EQ(outcomes[i].m_strSerial, strSerial) << i;
    EXPECT_EQ(outcomes[i].m_strPath, strPath) << i;
    EXPECT_EQ(outcomes[i].m_strName, "KT-7R-" + strSerial) << i;
    EXPECT_EQ(outcomes[i].m_eState, eState) << i;
    EXPECT_EQ(outcomes[i].m_strBrief, strBrief) << i << ": the brief, else the reason";
  }
  EXPECT_EQ(outcomes[2].m_strReason, "the terminal was unplugged");

  // P02 is under way again: counted there alone, each terminal once.
  const CTerminalCounts terminals = model.TerminalCounts();
  EXPECT_EQ(terminals.m_nUpgraded, 1);
  EXPECT_EQ(terminals.m_nFailed, 1);
  EXPECT_EQ(terminals.m_nInterrupted, 1);
  EXPECT_EQ(terminals.m_nUnderWay, 2);
  const CSlotCounts counts = model.Counts();
  EXPECT_EQ(counts.m_nUpgraded, 2);
  EXPECT_EQ(counts.m_nFailed, 3);
  EXPECT_EQ(counts.m_nInterrupted, 1);
  EXPECT_EQ(counts.m_nUnderWay, 2);
}

// How often the upgrades under way fell to none: what rings the bell.
TEST(StationModel, UnderWayFallingToNoneIsCounted) {
  CStationModel model;
  const int nFirst = model.AddSlot("/dev/hidraw0", "1", "T1");
  const int nSecond = model.AddSlot("/dev/hidraw1", "2", "T2");
  model.Finish(nFirst, SLOT_UPGRADED, "");
  EXPECT_EQ(model.Snapshot(0).m_nUnderWayEnded, 0u);
  model.Finish(nSecond, SLOT_FAILED, "");
  EXPECT_EQ(model.Snapshot(0).m_nUnderWayEnded, 1u);
  model.Finish(nSecond, SLOT_FAILED, "");
  EXPECT_EQ(model.Snapshot(0).m_nUnderWayEnded, 1u) << "a slot ends once";
  model.Finish(model.AddSlot("/dev/hidraw0", "1", "T1"), SLOT_UPGRADED, "");
  EXPECT_EQ(model.Snapshot(0).m_nUnderWayEnded, 2u);
}

// An upgrade that turns out not to be the station's (another run holds its
// terminal) goes without a trace; the rest stands as it was.
TEST(StationModel, WithdrawnSlotLeavesNoTrace) {
  CStationModel model;
  const int nOurs = model.AddSlot("/dev/hidraw1", "P01", "KT-7R-P01");
  const int nTheirs = model.AddSlot("/dev/hidraw2", "P02", "KT-7R-P02");
  model.Finish(nOurs, SLOT_UPGRADED, "");
  model.Withdraw(nTheirs);
  CStationSnapshot snapshot = model.Snapshot(0);
  ASSERT_EQ(snapshot.m_slots.size(), 1u);
  EXPECT_EQ(snapshot.m_slots[0].m_nId, nOurs);
  EXPECT_EQ(snapshot.m_counts.m_nUpgraded, 1);
  EXPECT_EQ(snapshot.m_counts.m_nFailed + snapshot.m_counts.m_nInterrupted, 0);
  EXPECT_EQ(snapshot.m_counts.m_nUnderWay, 0);
  EXPECT_EQ(snapshot.m_terminals.m_nUpgraded, 1);
  EXPECT_EQ(snapshot.m_terminals.m_nUnderWay, 0);
  EXPECT_EQ(snapshot.m_nUnderWayEnded, 1u) << "none under way, one upgrade ended since";
  ASSERT_EQ(model.TerminalOutcomes().size(), 1u);
  EXPECT_EQ(model.TerminalOutcomes()[0].m_strSerial, "P01");

  // Once: a finished slot or one gone takes no withdrawal.
  const uint64_t nVersion = model.Version();
  model.Withdraw(nTheirs);
  model.Withdraw(nOurs);
  EXPECT_EQ(model.Version(), nVersion);
  EXPECT_EQ(model.Snapshot(0).m_slots.size(), 1u);

  // Alone under way and withdrawn: nothing ended, the bell's count stays.
  model.Withdraw(model.AddSlot("/dev/hidraw3", "P03", "KT-7R-P03"));
  EXPECT_EQ(model.Snapshot(0).m_nUnderWayEnded, 1u);
  // A terminal with an outcome before: counted by it again.
  model.Withdraw(model.AddSlot("/dev/hidraw4", "P01", "KT-7R-P01"));
  EXPECT_EQ(model.TerminalCounts().m_nUpgraded, 1);
  EXPECT_EQ(model.TerminalCounts().m_nUnderWay, 0);
}

// A real sending transfer against a scripted terminal feeds the slot: the
// phase by the command code, the bytes through, the resends, and the
// terminal's silence in the progress line's words.
TEST(SlotProgress, TransfersFeedTheirSlot) {
  CScriptedChannel channel;
  CTerminalProtocol protocol(channel);
  CStationModel model;
  const int nId = model.AddSlot("/dev/hidraw3", "1234", "KT-7R-1234");
  CSlotProgress progress(model, nId);
  protocol.SetObserver(&progress);
  std::vector<uint8_t> data(2500, 0x5A);

  // The time stamp request, answered at once.
  channel.Play({{13, TerminalHeaderReply(1, 0)}, {25, TerminalBlockAck(REQ_TIME_STAMP, 0)}});
  ASSERT_EQ(protocol.SendCommand(REQ_TIME_STAMP, data.data(), 17), 0);
  CSlot slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_eState, SLOT_TIME_STAMP);
  EXPECT_EQ(slot.m_nDone, 17u);
  EXPECT_EQ(slot.m_nTotal, 17u);

  // The firmware: the second block's first answer does not come.
  const std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  channel.Play({{13, TerminalHeaderReply(1, 0)}, {1032, ack}, {1032}, {1032, ack}, {460, ack}});
  ASSERT_EQ(protocol.SendCommand(CMD_FIRMWARE, data.data(), 2500), 0);
  slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_eState, SLOT_FIRMWARE);
  EXPECT_EQ(slot.m_nDone, 2500u);
  EXPECT_EQ(slot.m_nTotal, 2500u);
  EXPECT_EQ(slot.m_nResends, 1u);
  EXPECT_EQ(slot.m_strNote, "") << "the answer that came ended the silence";

  // A terminal that falls silent for good: the note says so at the limit.
  channel.Play({{13, TerminalHeaderReply(1, 0)}, {1032}, {1032}, {1032}, {1032}, {1032}});
  ASSERT_EQ(protocol.SendCommand(CMD_FIRMWARE, data.data(), 2500), ERR_RETRIES);
  slot = SlotOf(model, nId);
  EXPECT_EQ(slot.m_strNote, "no answer");
  EXPECT_EQ(slot.m_nResends, 4u) << "counted afresh for the new transfer";
  EXPECT_EQ(slot.m_nDone, 0u);
  protocol.SetObserver(nullptr);

  const std::vector<std::tuple<int, int, const char*>> notes = {
      {1, 5, "no answer, try 2 of 5"}, {4, 5, "no answer, try 5 of 5"}, {5, 5, "no answer"}, {1, 1, "no answer"}};
  for (const auto& [nFailures, nMax, pszNote] : notes)
    EXPECT_EQ(CSlotProgress::AnswerMissedNote(nFailures, nMax), pszNote);
}

}  // namespace

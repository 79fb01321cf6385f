// The station's page server over real sockets on the loopback: every path
// and method, requests it must refuse, the live feed, the client limit, a
// client that never reads, clients that never finish their request, a stop
// with clients still connected and one on an idle station. The clients are
// plain sockets, so that a request can be as broken as a test needs. And the
// state it serves, built from the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/record/RecentRecords.h"
#include "app/record/UpgradeRecord.h"
#include "app/model/StationModel.h"
#include "app/serve/StationPage.h"
#include "app/serve/StationServer.h"
#include "app/serve/StationState.h"
#include "link/PortKinds.h"
#include "support/HttpClient.h"
#include "support/Wine.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A careless crowd: connections that send half a request and then nothing,
// each opened again by a thread of their own as soon as the server closes
// it, until Stop (or a deadline that bounds the thread whatever happens).
class CHalfOpenFlood {
 public:
  CHalfOpenFlood(uint16_t nPort, size_t nConnections) : m_endpoint(net::ip::make_address("127.0.0.1"), nPort) {
    for (size_t n = 0; n < nConnections; ++n) m_sockets.push_back(std::make_unique<CHeld>(m_io));
    for (auto& pHeld : m_sockets) Open(*pHeld);
    m_thread = std::thread([this] { m_io.run_for(30s); });
  }
  ~CHalfOpenFlood() { Stop(); }
  void Stop() {
    if (!m_thread.joinable()) return;
    net::post(m_io, [this] {
      m_bStop = true;
      for (auto& pHeld : m_sockets) {
        boost::system::error_code ignored;
        pHeld->m_socket.close(ignored);
        pHeld->m_timer.cancel();
      }
    });
    m_thread.join();
  }
  // Connections that got as far as sending their half request.
  size_t Held() const { return m_nHeld.load(); }
  // Of those, the ones the server closed.
  size_t ClosedByServer() const { return m_nClosed.load(); }

 private:
  struct CHeld {
    explicit CHeld(net::io_context& io) : m_socket(io), m_timer(io) {}
    tcp::socket m_socket;
    net::steady_timer m_timer;
    char m_ab[512];
  };

  void Open(CHeld& held) {
    if (m_bStop) return;
    boost::system::error_code ignored;
    held.m_socket.close(ignored);
    held.m_socket.async_connect(m_endpoint, [this, &held](boost::system::error_code error) {
      if (m_bStop) return;
      // Refused for a moment: again a little later, not in a spin.
      if (error) return Later(held);
      net::async_write(held.m_socket, net::buffer(m_strHalf), [this, &held](boost::system::error_code error, size_t) {
        if (m_bStop) return;
        if (error) return Later(held);
        ++m_nHeld;
        Read(held);
      });
    });
  }
  void Read(CHeld& held) {
    held.m_socket.async_read_some(net::buffer(held.m_ab), [this, &held](boost::system::error_code error, size_t) {
      if (m_bStop) return;
      if (!error) return Read(held);
      ++m_nClosed;
      Open(held);
    });
  }
  void Later(CHeld& held) {
    held.m_timer.expires_after(10ms);
    held.m_timer.async_wait([this, &held](boost::system::error_code) { Open(held); });
  }

  const std::string m_strHalf = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  net::io_context m_io;
  const tcp::endpoint m_endpoint;
  std::vector<std::unique_ptr<CHeld>> m_sockets;
  bool m_bStop = false;  // on the flood's thread
  std::atomic<size_t> m_nHeld{0};
  std::atomic<size_t> m_nClosed{0};
  std::thread m_thread;
};

class StationServer : public testing::Test {
 protected:
  void Serve(CStationServer::CSettings settings = {}) {
    m_pServer = std::make_unique<CStationServer>(settings);
    std::string strReason;
    ASSERT_TRUE(m_pServer->Bind(strReason)) << strReason;
    CStationServer::CSource source;
    source.m_pModel = &m_model;
    source.m_facts.m_strMode = "watch";
    source.m_facts.m_strFirmware = "fw.bin";
    source.m_facts.m_sent = {"", 3000, std::string(64, 'a')};
    source.m_pRecords = &m_records;
    ASSERT_TRUE(m_pServer->Serve(source, strReason)) << strReason;
  }
  uint16_t Port() const { return m_pServer->Port(); }
  // The connections open once those on their way out are gone (a client sees
  // its end a moment before the server has let go of it): bounded.
  size_t ConnectionsSettledAt(size_t nExpected) const {
    for (int nTry = 0; nTry < 200 && m_pServer->Connections() != nExpected; ++nTry) std::this_thread::sleep_for(10ms);
    return m_pServer->Connections();
  }

  CStationModel m_model;
  CRecentRecords m_records;
  std::unique_ptr<CStationServer> m_pServer;
};

TEST_F(StationServer, AnswersEachPathAndMethodAsTheTableSays) {
  Serve();
  const int nSlot = m_model.AddSlot("usb 1-1.2", "0042", "KT-7R-0042");
  m_model.StartTransfer(nSlot, SLOT_FIRMWARE, 3000);
  m_model.SetDone(nSlot, 1000);
  // The published state follows the model within its interval.
  json state;
  for (int nTry = 0; nTry < 100; ++nTry) {
    state = json::parse(HttpExchange(Port(), HttpRequest("/api/state")).m_strBody);
    if (state["slots"].size() == 1 && state["slots"][0]["done"] == 1000) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(state["slots"].size(), 1u);
  EXPECT_EQ(state["slots"][0]["port"], "usb 1-1.2");
  EXPECT_EQ(state["slots"][0]["state"], "firmware");
  EXPECT_EQ(state["counts"]["under_way"], 1);
  EXPECT_EQ(state["firmware"]["sha256"], std::string(64, 'a'));

  const std::string strLong(5000, 'x');
  struct CCase {
    std::string strName, strRequest;
    int nStatus;
    std::string strType;  // the Content-Type expected, or empty
  };
  const std::vector<CCase> cases = {
      {"page", HttpRequest("/"), 200, "text/html; charset=utf-8"},
      {"state", HttpRequest("/api/state"), 200, "application/json"},
      {"records", HttpRequest("/api/records?after=0&limit=5"), 200, "application/json"},
      {"records with a bad query", HttpRequest("/api/records?after=abc"), 400, "application/json"},
      {"unknown path", HttpRequest("/index.html"), 404, "text/plain"},
      {"path escape", HttpRequest("/../etc/passwd"), 404, "text/plain"},
      {"escaped escape", HttpRequest("/%2e%2e/%2e%2e/etc/passwd"), 404, "text/plain"},
      {"page with a query", HttpRequest("/?v=2"), 200, "text/html; charset=utf-8"},
      {"metrics", HttpRequest("/metrics"), 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"metrics HEAD", HttpRequest("/metrics", "HEAD"), 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"metrics POST", HttpRequest("/metrics", "POST"), 405, "text/plain"},
      {"POST", HttpRequest("/api/state", "POST"), 405, "text/plain"},
      {"PUT", HttpRequest("/", "PUT"), 405, "text/plain"},
      {"DELETE", HttpRequest("/events", "DELETE"), 405, "text/plain"},
      {"malformed", "GARBAGE\r\n\r\n", 400, "text/plain"},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00", 5) + "\r\n\r\n", 400, "text/plain"},
      {"oversized field", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + strLong + "\r\n\r\n", 400, "text/plain"},
      {"oversized target", HttpRequest("/" + strLong), 400, "text/plain"},
      {"a GET with a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400, "text/plain"},
  };
  for (const CCase& c : cases) {
    const CHttpReply reply = HttpExchange(Port(), c.strRequest);
    EXPECT_EQ(reply.m_nStatus, c.nStatus) << c.strName << "\n" << reply.m_strHead;
    EXPECT_EQ(reply.Field("Content-Type"), c.strType) << c.strName;
    if (c.nStatus == 405) {
      EXPECT_EQ(reply.Field("Allow"), "GET, HEAD") << c.strName;
    }
  }
  EXPECT_EQ(HttpExchange(Port(), HttpRequest("/")).m_strBody, StationPageHtml());

  // HEAD: the fields a GET gets, without the body.
  const CHttpReply head = HttpExchange(Port(), HttpRequest("/", "HEAD"));
  EXPECT_EQ(head.m_nStatus, 200);
  EXPECT_EQ(head.Field("Content-Length"), std::to_string(StationPageHtml().size()));
  EXPECT_EQ(head.m_strBody, "");
  // The metrics are the model's at the request: the transfer under way.
  const CHttpReply metrics = HttpExchange(Port(), HttpRequest("/metrics"));
  EXPECT_NE(metrics.m_strBody.find("\nbrimload_upgrades_in_progress 1\n"), std::string::npos) << metrics.m_strBody;
  EXPECT_NE(metrics.m_strBody.find("\nbrimload_bytes_sent_total 1000\n"), std::string::npos) << metrics.m_strBody;
  EXPECT_NE(metrics.m_strBody.find("brimload_firmware_info{station=\"\",name=\"fw.bin\",sha256=\"" +
                                   std::string(64, 'a') + "\",size_bytes=\"3000\",package=\"false\"} 1\n"),
            std::string::npos)
      << metrics.m_strBody;
  // Nothing a client did touched the station.
  EXPECT_EQ(m_model.Counts().m_nUnderWay, 1);
  EXPECT_EQ(ConnectionsSettledAt(0), 0u);
}

TEST_F(StationServer, FeedSendsTheWholeStateThenEachChangeAndTheLastOneAtStop) {
  Serve();
  CHttpClient feed(Port());
  feed.Send(HttpRequest("/events"));
  ASSERT_TRUE(feed.ReadUntil([](const std::string& s) { return FeedStates(s).size() >= 1; }));
  const CHttpReply reply = ParseHttpReply(feed.Received());
  EXPECT_EQ(reply.m_nStatus, 200);
  EXPECT_EQ(reply.Field("Content-Type"), "text/event-stream");
  EXPECT_TRUE(FeedStates(feed.Received())[0]["slots"].empty());

  const int nSlot = m_model.AddSlot("usb 1-1.3", "0007", "KT-7R-0007");
  m_model.StartTransfer(nSlot, SLOT_FIRMWARE, 3000);
  m_model.Finish(nSlot, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
  ASSERT_TRUE(feed.ReadUntil([](const std::string& s) {
    const std::vector<json> states = FeedStates(s);
    return !states.empty() && !states.back()["slots"].empty() && states.back()["slots"][0]["state"] == "failed";
  })) << feed.Received();
  const json failed = FeedStates(feed.Received()).back()["slots"][0];
  EXPECT_EQ(failed["brief"], "refused the firmware");
  EXPECT_EQ(failed["todo"], "replug to retry");
  EXPECT_EQ(FeedStates(feed.Received()).back()["counts"]["failed"], 1);

  // The stop sends the last state, not running, then closes the feed.
  m_pServer->Stop();
  feed.ReadAll();
  EXPECT_TRUE(feed.IsClosed());
  EXPECT_EQ(FeedStates(feed.Received()).back()["running"], false);
  EXPECT_FALSE(CHttpClient(Port()).IsConnected());
}

TEST_F(StationServer, SeventeenthClientIsAnsweredBusyAndAClosedOneFreesItsPlace) {
  Serve();
  std::vector<std::unique_ptr<CHttpClient>> clients;
  for (int n = 0; n < 16; ++n) {
    clients.push_back(std::make_unique<CHttpClient>(Port()));
    clients.back()->Send(HttpRequest("/events"));
    ASSERT_TRUE(clients.back()->ReadUntil([](const std::string& s) { return !FeedStates(s).empty(); }));
  }
  EXPECT_EQ(m_pServer->Connections(), 16u);
  const CHttpReply busy = HttpExchange(Port(), HttpRequest("/api/state"));
  EXPECT_EQ(busy.m_nStatus, 503);
  // One goes: its place is free again.
  clients.pop_back();
  CHttpReply reply;
  for (int nTry = 0; nTry < 200 && reply.m_nStatus != 200; ++nTry) {
    reply = HttpExchange(Port(), HttpRequest("/api/state"));
    if (reply.m_nStatus != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reply.m_nStatus, 200);
}

TEST_F(StationServer, ClientThatNeverReadsIsDroppedWhileTheStationAndOthersGoOn) {
  // Windows cancels a socket's pending sends when it is closed (as the stall
  // limit does); Wine 8 leaves them pending, so the client never goes there.
  if (RunsUnderWine()) GTEST_SKIP() << "Wine does not cancel a closed socket's pending send";
  CStationServer::CSettings settings;
  settings.m_stallLimit = 500ms;
  settings.m_interval = 10ms;
  Serve(settings);
  CHttpClient stuck(Port());
  // As little room as the system allows: the server's writes back up soon.
  stuck.Socket().set_option(net::socket_base::receive_buffer_size(1024));
  stuck.Send(HttpRequest("/events"));
  CHttpClient watcher(Port());
  watcher.Send(HttpRequest("/events"));
  ASSERT_TRUE(watcher.ReadUntil([](const std::string& s) { return !FeedStates(s).empty(); }));

  // Large states, changed often, as long as the stuck client is still connected.
  for (int n = 0; n < 40; ++n) m_model.AddSlot("usb 1-" + std::to_string(n), std::string(200, 's'), "KT-7R");
  const int nSlot = m_model.AddSlot("usb 9-9", "0099", "KT-7R-0099");
  m_model.StartTransfer(nSlot, SLOT_FIRMWARE, 1000000);
  uint32_t nDone = 0;
  const auto tEnd = std::chrono::steady_clock::now() + 20s;
  while (m_pServer->Connections() > 1 && std::chrono::steady_clock::now() < tEnd) {
    m_model.SetDone(nSlot, ++nDone);
    watcher.ReadUntil([](const std::string&) { return false; }, 5ms);
  }
  EXPECT_EQ(m_pServer->Connections(), 1u) << "the client that never reads is still connected";
  ASSERT_FALSE(watcher.IsClosed()) << "the client that reads was dropped";
  // The other client still gets the newest state.
  m_model.SetDone(nSlot, 999999);
  EXPECT_TRUE(watcher.ReadUntil([](const std::string& s) {
    const std::vector<json> states = FeedStates(s);
    return !states.empty() && !states.back()["slots"].empty() && states.back()["slots"].back()["done"] == 999999;
  }));
}

// 64 connections that never finish their request, opened again as fast as
// they are closed, take no viewer's place: every load of the page is
// answered, a feed open before goes on, and the crowd stays within its
// budget. Within the budget they are held until the request limit closes
// them (so the flood lasts longer than that); beyond it the oldest are
// closed for the newcomers, all the time.
struct CCrowdCase {
  const char* pszName;
  size_t nMaxWaiting;  // 0: the server's own
  std::chrono::milliseconds flood;
};

void PrintTo(const CCrowdCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class StationServerCrowd : public StationServer, public testing::WithParamInterface<CCrowdCase> {};

TEST_P(StationServerCrowd, HalfOpenCrowdLeavesThePageAndTheFeedsToTheViewers) {
  CStationServer::CSettings settings;
  if (GetParam().nMaxWaiting > 0) settings.m_nMaxWaiting = GetParam().nMaxWaiting;
  Serve(settings);
  CHttpClient feed(Port());
  feed.Send(HttpRequest("/events"));
  ASSERT_TRUE(feed.ReadUntil([](const std::string& s) { return !FeedStates(s).empty(); }));
  {
    CHalfOpenFlood flood(Port(), 64);
    for (int nTry = 0; nTry < 500 && flood.Held() < 64; ++nTry) std::this_thread::sleep_for(10ms);
    ASSERT_GE(flood.Held(), 64u);
    size_t nMostConnections = 0;
    int nLoads = 0;
    const auto tEnd = std::chrono::steady_clock::now() + GetParam().flood;
    while (std::chrono::steady_clock::now() < tEnd) {
      CHttpClient page(Port());
      ASSERT_TRUE(page.IsConnected());
      page.Send(HttpRequest("/"));
      // A generous bound: a page locked out waits for the crowd's time-outs.
      page.ReadAll(2s);
      ASSERT_TRUE(page.IsClosed()) << "load " << nLoads << " not answered within 2 s";
      const CHttpReply reply = ParseHttpReply(page.Received());
      ASSERT_EQ(reply.m_nStatus, 200) << "load " << nLoads << "\n" << reply.m_strHead;
      EXPECT_EQ(reply.m_strBody, StationPageHtml());
      nMostConnections = std::max(nMostConnections, m_pServer->Connections());
      ++nLoads;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(nLoads, 10);
    // The crowd was closed and came back, all the while.
    EXPECT_GE(flood.ClosedByServer(), 64u);
    // The waiting budget and the live places; the page's own connection
    // takes a waiting place before its live one.
    EXPECT_LE(nMostConnections, settings.m_nMaxWaiting + settings.m_nMaxClients);
  }
  ASSERT_FALSE(feed.IsClosed());
  const int nSlot = m_model.AddSlot("usb 1-1.5", "0055", "KT-7R-0055");
  m_model.StartTransfer(nSlot, SLOT_FIRMWARE, 3000);
  EXPECT_TRUE(feed.ReadUntil([](const std::string& s) {
    const std::vector<json> states = FeedStates(s);
    return !states.empty() && !states.back()["slots"].empty() && states.back()["slots"][0]["port"] == "usb 1-1.5";
  })) << feed.Received();

  // A stop in the middle of a crowd still ends everything at once (a bound
  // that detects a hang, not a timing figure).
  CHalfOpenFlood flood(Port(), 64);
  for (int nTry = 0; nTry < 500 && flood.Held() < 64; ++nTry) std::this_thread::sleep_for(10ms);
  const auto tStop = std::chrono::steady_clock::now();
  m_pServer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - tStop, 2s);
  EXPECT_EQ(m_pServer->Connections(), 0u);
  feed.ReadAll(2s);
  EXPECT_TRUE(feed.IsClosed());
  EXPECT_EQ(FeedStates(feed.Received()).back()["running"], false);
}

INSTANTIATE_TEST_SUITE_P(Budgets, StationServerCrowd,
                         testing::Values(CCrowdCase{"WithinTheBudget", 0, 2500ms},
                                         CCrowdCase{"BeyondTheBudget", 32, 1000ms}),
                         [](const testing::TestParamInfo<CCrowdCase>& info) { return info.param.pszName; });

// A newcomer on a slow link, its request arriving over half a second, while
// the waiting budget is full of connections that never finish their request
// and more of them come as it sends: each time the oldest is closed, never
// the newcomer, which is answered.
TEST_F(StationServer, SlowNewcomerAmidAFullCrowdIsAnswered) {
  Serve();
  const size_t nBudget = CStationServer::CSettings().m_nMaxWaiting;
  std::vector<std::unique_ptr<CHttpClient>> crowd;
  const auto fnCarelessArrives = [&] {
    crowd.push_back(std::make_unique<CHttpClient>(Port()));
    crowd.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  };
  for (size_t n = 0; n < nBudget; ++n) fnCarelessArrives();
  ASSERT_EQ(ConnectionsSettledAt(nBudget), nBudget);

  CHttpClient slow(Port());
  const std::string strRequest = HttpRequest("/api/state");
  constexpr size_t PIECES = 6;
  for (size_t n = 0; n < PIECES; ++n) {
    if (n > 0) {
      std::this_thread::sleep_for(100ms);
      fnCarelessArrives();
    }
    const size_t nFrom = strRequest.size() * n / PIECES;
    slow.Send(strRequest.substr(nFrom, strRequest.size() * (n + 1) / PIECES - nFrom));
  }
  slow.ReadAll(5s);
  const CHttpReply reply = ParseHttpReply(slow.Received());
  ASSERT_EQ(reply.m_nStatus, 200) << slow.Received();
  EXPECT_TRUE(json::accept(reply.m_strBody)) << reply.m_strBody;
}

// A request that has not arrived whole within the limit is closed without an
// answer: one that stopped half way and one that trickles in a byte at a time.
TEST_F(StationServer, RequestNotWholeWithinTwoSecondsIsClosed) {
  Serve();
  const auto tStart = std::chrono::steady_clock::now();
  CHttpClient half(Port());
  half.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  CHttpClient trickle(Port());
  const std::string strRequest = HttpRequest("/");
  std::chrono::steady_clock::duration halfClosed{}, trickleClosed{};
  const auto fnAny = [](const std::string& s) { return !s.empty(); };
  for (size_t n = 0; (!half.IsClosed() || !trickle.IsClosed()) && std::chrono::steady_clock::now() - tStart < 6s;
       ++n) {
    if (!trickle.IsClosed() && n < strRequest.size()) trickle.Send(strRequest.substr(n, 1));
    for (auto [pClient, pClosed] : {std::pair{&half, &halfClosed}, std::pair{&trickle, &trickleClosed}}) {
      if (pClient->IsClosed()) continue;
      pClient->ReadUntil(fnAny, 100ms);
      if (pClient->IsClosed()) *pClosed = std::chrono::steady_clock::now() - tStart;
    }
  }
  for (auto [pClient, closed] : {std::pair{&half, halfClosed}, std::pair{&trickle, trickleClosed}}) {
    const char* pszName = pClient == &half ? "half" : "trickle";
    EXPECT_TRUE(pClient->IsClosed()) << pszName;
    EXPECT_EQ(pClient->Received(), "") << pszName;
    // About the limit: not at once, and well before the old ten seconds.
    EXPECT_GE(closed, 1500ms) << pszName;
    EXPECT_LT(closed, 4s) << pszName;
  }
}

TEST_F(StationServer, StopEndsWhateverTheClientsDo) {
  Serve();
  CHttpClient feed(Port());
  feed.Send(HttpRequest("/events"));
  ASSERT_TRUE(feed.ReadUntil([](const std::string& s) { return !FeedStates(s).empty(); }));
  CHttpClient halfRequest(Port());
  halfRequest.Send("GET /api/st");
  CHttpClient silent(Port());
  for (int nTry = 0; nTry < 200 && m_pServer->Connections() < 3; ++nTry) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m_pServer->Connections(), 3u);
  m_pServer->Stop();
  EXPECT_EQ(m_pServer->Connections(), 0u);
  for (CHttpClient* pClient : {&feed, &halfRequest, &silent}) {
    pClient->ReadAll(5s);
    EXPECT_TRUE(pClient->IsClosed());
  }
}

// On an idle station the publisher waits up to a second for the model's next
// change; the stop wakes it rather than wait for that beat. Stopped just as
// the publisher went back to that wait (its last state has reached a
// client), the stop takes well under the second.
TEST_F(StationServer, StopOnAnIdleStationDoesNotWaitForThePublishersBeat) {
  Serve();
  CHttpClient feed(Port());
  feed.Send(HttpRequest("/events"));
  ASSERT_TRUE(feed.ReadUntil([](const std::string& s) { return !FeedStates(s).empty(); }));
  // One change, then none: once it is published, the publisher waits for the next.
  const int nSlot = m_model.AddSlot("usb 1-1.4", "0008", "KT-7R-0008");
  m_model.Finish(nSlot, SLOT_UPGRADED, "");
  ASSERT_TRUE(feed.ReadUntil([](const std::string& s) {
    const std::vector<json> states = FeedStates(s);
    return !states.empty() && !states.back()["slots"].empty() && states.back()["slots"][0]["state"] == "upgraded";
  })) << feed.Received();

  const auto tStop = std::chrono::steady_clock::now();
  m_pServer->Stop();
  const auto stop = std::chrono::steady_clock::now() - tStop;
  // A bound that a stop missing its wake-up cannot keep, not a measure.
  EXPECT_LT(stop, 900ms) << std::chrono::duration_cast<std::chrono::milliseconds>(stop).count() << " ms";
  feed.ReadAll();
  EXPECT_TRUE(feed.IsClosed());
}

// The history's line for each upgrade tells when it ended, newest first;
// the station's own lines are not in it.
TEST(StationState, HistoryTellsWhenEachUpgradeEnded) {
  struct CCase {
    const char* pszSerial;
    const char* pszStart;
    const char* pszEnd;
    EUpgradeOutcome eOutcome;
    const char* pszReason;
  };
  const std::vector<CCase> cases = {
      {"0042", "2027-01-03T09:58:12+01:00", "2027-01-03T10:01:47+01:00", UPGRADE_SUCCESS, ""},
      {"0043", "2027-01-03T10:02:05+01:00", "2027-01-03T10:02:59+01:00", UPGRADE_FAILED,
       "the terminal refused the firmware"},
      {"0044", "2027-01-03T23:59:58+01:00", "2027-01-04T00:00:03+01:00", UPGRADE_INTERRUPTED, "interrupted by SIGINT"},
  };
  CRecentRecords records;
  records.Add(R"({"event":"station_start","time":"2027-01-03T09:58:00+01:00","mode":"watch"})");
  for (const CCase& c : cases) {
    CUpgradeRecord record;
    record.m_strStart = c.pszStart;
    record.m_strEnd = c.pszEnd;
    record.m_nPortKind = PORT_USB;
    record.m_strSerial = c.pszSerial;
    record.m_strDescription = std::string("KT-7R-") + c.pszSerial;
    record.m_eOutcome = c.eOutcome;
    record.m_strReason = c.pszReason;
    records.Add(FormatUpgradeRecord(record));
  }
  CStationModel model;
  const json state = json::parse(StationStateJson(model.Snapshot(UINT64_MAX), CStationFacts{}, records.Newest(20),
                                                  true, std::chrono::steady_clock::now()));
  const json& history = state["history"];
  ASSERT_EQ(history.size(), cases.size()) << history;
  for (size_t n = 0; n < cases.size(); ++n) {
    const CCase& c = cases[cases.size() - 1 - n];
    EXPECT_EQ(history[n]["serial"], json(c.pszSerial)) << history[n];
    EXPECT_EQ(history[n]["name"], json(std::string("KT-7R-") + c.pszSerial)) << history[n];
    EXPECT_EQ(history[n]["time"], json(c.pszEnd)) << history[n];
    EXPECT_EQ(history[n]["outcome"], json(UpgradeOutcomeName(c.eOutcome))) << history[n];
    EXPECT_EQ(history[n]["reason"], json(c.pszReason)) << history[n];
  }
}

TEST(StationServerBind, PortInUseOrABadAddressIsAClearFailure) {
  CStationServer first({});
  std::string strReason;
  ASSERT_TRUE(first.Bind(strReason)) << strReason;
  EXPECT_TRUE(first.IsLoopback());
  EXPECT_EQ(first.Url(), "http://127.0.0.1:" + std::to_string(first.Port()) + "/");

  CStationServer::CSettings settings;
  settings.m_nPort = first.Port();
  CStationServer second(settings);
  EXPECT_FALSE(second.Bind(strReason));
  EXPECT_FALSE(strReason.empty());

  settings.m_strAddress = "not-an-address";
  settings.m_nPort = 0;
  CStationServer third(settings);
  EXPECT_FALSE(third.Bind(strReason));
  EXPECT_EQ(strReason, "not an IP address: not-an-address");
}

}  // namespace

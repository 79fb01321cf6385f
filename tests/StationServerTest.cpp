// The station's page server over real sockets on the loopback: every path
// and method, requests it must refuse, the live feed, the client limit, a
// client that never reads, and a stop with clients still connected. The
// clients are plain sockets, so that a request can be as broken as a test
// needs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/record/RecentRecords.h"
#include "app/screen/StationModel.h"
#include "app/serve/StationPage.h"
#include "app/serve/StationServer.h"
#include "support/HttpClient.h"
#include "support/Wine.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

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

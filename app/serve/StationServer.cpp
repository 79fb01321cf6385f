#include "app/serve/StationServer.h"

// Before Asio: Boost 1.74's coroutine header uses std::exchange without it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "app/record/RecentRecords.h"
#include "app/model/StationModel.h"
#include "app/serve/LogRecordReader.h"
#include "app/serve/PageRoutes.h"
#include "platform/HostName.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using CMessage = std::shared_ptr<const std::string>;

// A request line and its fields; a GET has no body.
constexpr size_t REQUEST_LIMIT = 4096;
constexpr size_t HISTORY_LENGTH = 20;
// How long the clients have to take the station's last state at a stop.
constexpr std::chrono::milliseconds LAST_STATE_WAIT{400};

CMessage EventMessage(const std::string& strState) {
  return std::make_shared<const std::string>(StationStateEvent(strState));
}

}  // namespace

// The network side: the acceptor, the connections and the state last
// published. Everything but the counters and the stop's wait is touched on
// the network thread only.
class CStationServer::CHub {
 public:
  class CSession;

  CHub(const CSettings& settings) : m_settings(settings), m_acceptor(m_io) {}

  const CSettings& m_settings;
  // Declared before the network objects: a connection that goes with the
  // io_context still counts itself out.
  std::mutex m_mutex;
  std::condition_variable m_cvChange;
  bool m_bPublisherStop = false;
  std::atomic<size_t> m_nConnections{0};
  CSource m_source;
  std::unique_ptr<CLogRecordReader> m_pLog;
  // The connections still sending their request, oldest first, and the
  // places taken by those past it.
  std::list<CSession*> m_waiting;
  size_t m_nLive = 0;     // feeds and answers being written
  size_t m_nRefused = 0;  // being answered 503

  net::io_context m_io;
  tcp::acceptor m_acceptor;
  CMessage m_pState = std::make_shared<const std::string>("{}");  // the JSON
  CMessage m_pEvent;                                               // the same as an event
  const CMessage m_pKeepAlive = std::make_shared<const std::string>(": keep-alive\n\n");
  std::list<std::weak_ptr<CSession>> m_sessions;  // every connection, for the stop
  std::list<std::weak_ptr<CSession>> m_feeds;
  bool m_bStopping = false;

  void Accept();
  // On the network thread: the new state to every feed.
  void Offer(const std::string& strState);
  // On the network thread: the feeds end once their last state is written,
  // an answer once it is written; a connection waiting for its request (a
  // browser keeps one spare) ends now.
  void Close();
  void Done() {
    std::lock_guard lock(m_mutex);
    m_cvChange.notify_all();
  }
  bool WaitUntilNoConnections(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    return m_cvChange.wait_for(lock, wait, [this] { return m_nConnections.load() == 0; });
  }
};

// One connection: its request, then the answer, or the live feed.
class CStationServer::CHub::CSession : public std::enable_shared_from_this<CSession> {
 public:
  CSession(CHub& hub, tcp::socket socket) : m_hub(hub), m_stream(std::move(socket)), m_buffer(REQUEST_LIMIT) {
    m_hub.m_nConnections.fetch_add(1);
  }
  ~CSession() {
    LeaveWaiting();
    if (m_ePlace == PLACE_LIVE) --m_hub.m_nLive;
    if (m_ePlace == PLACE_REFUSED) --m_hub.m_nRefused;
    m_hub.m_nConnections.fetch_sub(1);
    m_hub.Done();
  }

  // Among the waiting, the newest.
  void Start() {
    m_itWaiting = m_hub.m_waiting.insert(m_hub.m_waiting.end(), this);
    m_bWaiting = true;
    m_parser.emplace();
    m_parser->header_limit(REQUEST_LIMIT);
    m_parser->body_limit(0);
    // For the whole request, however slowly it trickles in.
    m_stream.expires_after(m_hub.m_settings.m_requestLimit);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->OnRequest(error); });
  }

  // A feed's next message: written now, or kept as the one waiting, in place
  // of an older one.
  void Offer(const CMessage& pMessage) {
    if (m_bWriting) {
      m_pWaiting = pMessage;
      return;
    }
    Write(pMessage);
  }
  bool IsIdle() const { return !m_bWriting; }
  // Ends after what it is writing; at once when it writes nothing (still
  // waiting for its request, say).
  void Close() {
    m_bClosing = true;
    if (!m_bWriting) End();
  }

 private:
  enum EPlace { PLACE_NONE, PLACE_LIVE, PLACE_REFUSED };

  void LeaveWaiting() {
    if (!m_bWaiting) return;
    m_bWaiting = false;
    m_hub.m_waiting.erase(m_itWaiting);
  }

  void OnRequest(beast::error_code error) {
    LeaveWaiting();
    if (m_bEnded || error == http::error::end_of_stream || error == beast::error::timeout ||
        error == net::error::eof || m_hub.m_bStopping)
      return End();
    // Answered, it takes a live place, else one of those told 503, else none.
    if (m_hub.m_nLive < m_hub.m_settings.m_nMaxClients) {
      ++m_hub.m_nLive;
      m_ePlace = PLACE_LIVE;
    } else if (m_hub.m_nRefused < m_hub.m_settings.m_nMaxClients) {
      ++m_hub.m_nRefused;
      m_ePlace = PLACE_REFUSED;
    } else {
      return End();
    }
    const auto& request = m_parser->get();
    const EPageMethod eMethod = request.method() == http::verb::get    ? PAGE_METHOD_GET
                                : request.method() == http::verb::head ? PAGE_METHOD_HEAD
                                                                       : PAGE_METHOD_OTHER;
    const CPageContent content{m_hub.m_pState.get(), m_hub.m_pLog.get(), m_hub.m_source.m_pRecords,
                               m_hub.m_source.m_pModel, &m_hub.m_source.m_facts};
    const CPageAnswer answer =
        AnswerPageRequest(!error, m_ePlace == PLACE_REFUSED, eMethod,
                          std::string_view(request.target().data(), request.target().size()), content);
    if (answer.m_bFeed) return StartFeed(answer.m_bHead);
    Answer(static_cast<http::status>(answer.m_nStatus), answer.m_pszType, answer.m_strBody, answer.m_bHead);
  }

  void Answer(http::status eStatus, const char* pszType, const std::string& strBody, bool bHead) {
    auto pResponse = std::make_shared<http::response<http::string_body>>(eStatus, 11);
    pResponse->set(http::field::content_type, pszType);
    pResponse->set(http::field::cache_control, "no-store");
    pResponse->set("X-Content-Type-Options", "nosniff");
    if (eStatus == http::status::method_not_allowed) pResponse->set(http::field::allow, "GET, HEAD");
    pResponse->keep_alive(false);
    pResponse->body() = strBody;
    pResponse->prepare_payload();
    if (bHead) pResponse->body().clear();  // the length of what a GET gets
    m_bWriting = true;
    m_stream.expires_after(m_hub.m_settings.m_stallLimit);
    http::async_write(m_stream, *pResponse,
                      [self = shared_from_this(), pResponse](beast::error_code, size_t) { self->End(); });
  }

  void StartFeed(bool bHead) {
    auto pHeader = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    pHeader->set(http::field::content_type, "text/event-stream");
    pHeader->set(http::field::cache_control, "no-store");
    pHeader->keep_alive(false);
    auto pSerializer = std::make_shared<http::response_serializer<http::empty_body>>(*pHeader);
    m_bWriting = true;
    m_stream.expires_after(m_hub.m_settings.m_stallLimit);
    http::async_write_header(m_stream, *pSerializer,
                             [self = shared_from_this(), pHeader, pSerializer, bHead](beast::error_code error, size_t) {
                               self->m_bWriting = false;
                               if (error || bHead || self->m_hub.m_bStopping) return self->End();
                               self->m_bFeed = true;
                               self->m_hub.m_feeds.push_back(self);
                               self->WatchClose();
                               // A browser tries again a second after the station went (its own default is 3).
                               std::string strFirst = "retry: 1000\n";
                               strFirst += *self->m_hub.m_pEvent;
                               self->Offer(std::make_shared<const std::string>(std::move(strFirst)));
                             });
  }

  // A feed reads only to learn that the client went.
  void WatchClose() {
    m_stream.expires_never();
    m_stream.async_read_some(net::buffer(m_abDiscard), [self = shared_from_this()](beast::error_code error, size_t) {
      if (error) return self->End();
      self->WatchClose();
    });
  }

  void Write(const CMessage& pMessage) {
    if (!pMessage || m_bEnded) return;
    m_bWriting = true;
    m_stream.expires_after(m_hub.m_settings.m_stallLimit);
    net::async_write(m_stream, net::buffer(*pMessage),
                     [self = shared_from_this(), pMessage](beast::error_code error, size_t) {
                       self->m_bWriting = false;
                       // A client that took nothing for the stall limit is dropped.
                       if (error) return self->End();
                       if (self->m_pWaiting) return self->Write(std::exchange(self->m_pWaiting, nullptr));
                       if (self->m_bClosing) self->End();
                     });
  }

  void End() {
    LeaveWaiting();
    if (m_bEnded) return;
    m_bEnded = true;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  CHub& m_hub;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::empty_body>> m_parser;
  std::list<CSession*>::iterator m_itWaiting;
  bool m_bWaiting = false;
  EPlace m_ePlace = PLACE_NONE;
  bool m_bFeed = false;
  bool m_bWriting = false;
  bool m_bClosing = false;
  bool m_bEnded = false;
  CMessage m_pWaiting;
  char m_abDiscard[256];
};

void CStationServer::CHub::Accept() {
  m_acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (m_bStopping) return;
    if (!error) {
      // A connection that has sent no whole request yet takes no live place,
      // and idle ones cannot keep a newcomer out: the oldest goes. A
      // browser's request follows its connection at once; one that waits
      // this long is a spare or a careless client.
      if (m_waiting.size() >= m_settings.m_nMaxWaiting && !m_waiting.empty()) m_waiting.front()->Close();
      auto pSession = std::make_shared<CSession>(*this, std::move(socket));
      m_sessions.remove_if([](const std::weak_ptr<CSession>& weak) { return weak.expired(); });
      m_sessions.push_back(pSession);
      pSession->Start();
    }
    Accept();
  });
}

void CStationServer::CHub::Offer(const std::string& strState) {
  m_pState = std::make_shared<const std::string>(strState);
  m_pEvent = EventMessage(strState);
  for (auto it = m_feeds.begin(); it != m_feeds.end();) {
    if (auto pSession = it->lock()) {
      pSession->Offer(m_pEvent);
      ++it;
    } else {
      it = m_feeds.erase(it);
    }
  }
}

void CStationServer::CHub::Close() {
  m_bStopping = true;
  beast::error_code ignored;
  m_acceptor.close(ignored);
  for (auto& weak : m_sessions)
    if (auto pSession = weak.lock()) pSession->Close();
}

CStationServer::CStationServer(CSettings settings) : m_settings(std::move(settings)) {}

CStationServer::~CStationServer() { Stop(); }

bool CStationServer::Bind(std::string& strReason) {
  m_pHub = std::make_unique<CHub>(m_settings);
  beast::error_code error;
  const net::ip::address address = net::ip::make_address(m_settings.m_strAddress, error);
  if (error) {
    strReason = "not an IP address: " + m_settings.m_strAddress;
    return false;
  }
  const tcp::endpoint endpoint(address, m_settings.m_nPort);
  tcp::acceptor& acceptor = m_pHub->m_acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // Another run on the port is found, not shared (SO_REUSEADDR would let a
    // second station take it on Windows).
#ifndef _WIN32
    acceptor.set_option(net::socket_base::reuse_address(true), error);
#endif
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  }
  if (error) {
    strReason = error.message();
    return false;
  }
  m_nPort = acceptor.local_endpoint().port();
  m_bLoopback = address.is_loopback();
  m_bUnspecified = address.is_unspecified();
  return true;
}

std::string CStationServer::Url() const {
  std::string strUrl = "http://";
  if (m_bUnspecified) {
    // Every address of the machine: its name is what another one types.
    strUrl += LocalHostName();
  } else if (m_settings.m_strAddress.find(':') != std::string::npos) {
    strUrl += '[';
    strUrl += m_settings.m_strAddress;
    strUrl += ']';
  } else {
    strUrl += m_settings.m_strAddress;
  }
  strUrl += ':';
  strUrl += std::to_string(m_nPort);
  strUrl += '/';
  return strUrl;
}

bool CStationServer::Serve(CSource source, std::string& strReason) {
  if (!m_pHub || m_network.joinable()) {
    strReason = "not bound";
    return false;
  }
  CHub& hub = *m_pHub;
  hub.m_source = std::move(source);
  if (!hub.m_source.m_strLogPath.empty()) hub.m_pLog = std::make_unique<CLogRecordReader>(hub.m_source.m_strLogPath);
  // The first state is there before the first client.
  hub.m_pState = std::make_shared<const std::string>(StationStateJson(
      hub.m_source.m_pModel->Snapshot(UINT64_MAX), hub.m_source.m_facts,
      hub.m_source.m_pRecords->Newest(HISTORY_LENGTH), true, std::chrono::steady_clock::now()));
  hub.m_pEvent = EventMessage(*hub.m_pState);
  hub.Accept();
  try {
    m_network = std::thread([&hub] { hub.m_io.run(); });
    m_publisher = std::thread([this] { Publish(); });
  } catch (const std::system_error& error) {
    strReason = error.what();
    Stop();
    return false;
  }
  return true;
}

void CStationServer::Publish() {
  CHub& hub = *m_pHub;
  CStationModel& model = *hub.m_source.m_pModel;
  std::string strLast = *hub.m_pState;
  auto tPass = std::chrono::steady_clock::now();
  auto tKeepAlive = tPass;
  uint64_t nSeen = 0;
  for (;;) {
    // A change, or a second gone (the rate, time left and silence move on
    // their own while a transfer is under way).
    model.WaitForChange(nSeen, std::chrono::milliseconds(1000));
    {
      // At most one pass per interval, even over a model that no longer waits.
      std::unique_lock lock(hub.m_mutex);
      hub.m_cvChange.wait_until(lock, tPass + m_settings.m_interval, [&hub] { return hub.m_bPublisherStop; });
      if (hub.m_bPublisherStop) return;
    }
    const CStationSnapshot snapshot = model.Snapshot(UINT64_MAX);
    nSeen = snapshot.m_nVersion;
    const auto tNow = std::chrono::steady_clock::now();
    tPass = tNow;
    std::string strState = StationStateJson(snapshot, hub.m_source.m_facts,
                                            hub.m_source.m_pRecords->Newest(HISTORY_LENGTH), true, tNow);
    if (strState != strLast) {
      strLast = strState;
      tKeepAlive = tNow;
      net::post(hub.m_io, [&hub, strState = std::move(strState)] { hub.Offer(strState); });
    } else if (tNow - tKeepAlive >= m_settings.m_keepAlive) {
      // An idle feed still shows that it lives (and proxies keep it).
      tKeepAlive = tNow;
      net::post(hub.m_io, [&hub] {
        for (auto& weak : hub.m_feeds)
          if (auto pSession = weak.lock(); pSession && pSession->IsIdle()) pSession->Offer(hub.m_pKeepAlive);
      });
    }
  }
}

void CStationServer::Stop() {
  if (!m_pHub) return;
  CHub& hub = *m_pHub;
  if (m_publisher.joinable()) {
    {
      std::lock_guard lock(hub.m_mutex);
      hub.m_bPublisherStop = true;
      hub.m_cvChange.notify_all();
    }
    hub.m_source.m_pModel->Wake();
    m_publisher.join();
  }
  if (m_network.joinable()) {
    std::string strLast =
        StationStateJson(hub.m_source.m_pModel->Snapshot(UINT64_MAX), hub.m_source.m_facts,
                         hub.m_source.m_pRecords->Newest(HISTORY_LENGTH), false, std::chrono::steady_clock::now());
    net::post(hub.m_io, [&hub, strLast = std::move(strLast)] {
      hub.Offer(strLast);
      hub.Close();
    });
    // The feeds end once their last state is written; a client that takes
    // nothing is cut when the wait is over.
    hub.WaitUntilNoConnections(LAST_STATE_WAIT);
    hub.m_io.stop();
    m_network.join();
  }
  m_pHub.reset();
}

size_t CStationServer::Connections() const { return m_pHub ? m_pHub->m_nConnections.load() : 0; }

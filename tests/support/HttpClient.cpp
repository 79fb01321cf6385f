/*
 * A blocking-style HTTP client on Asio for tests, with helpers that build requests and split
 * replies. Bytes pile up in m_strReceived and are never consumed, so each wait looks at everything
 * since the connection began.
 */
#include "support/HttpClient.h"

#include <gtest/gtest.h>

namespace net = boost::asio;
using tcp = net::ip::tcp;

CHttpClient::CHttpClient(uint16_t nPort) : m_socket(m_io) {
  boost::system::error_code error;
  m_socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), nPort), error);
  m_bConnected = !error;
}

// A write error is dropped, as the server may close early on a broken request.
void CHttpClient::Send(const std::string& strBytes) {
  boost::system::error_code error;
  net::write(m_socket, net::buffer(strBytes), error);
}

bool CHttpClient::ReadUntil(const std::function<bool(const std::string&)>& fnDone, std::chrono::milliseconds wait) {
  const auto tEnd = std::chrono::steady_clock::now() + wait;
  while (!fnDone(m_strReceived) && !m_bClosed && m_bConnected && std::chrono::steady_clock::now() < tEnd) {
    char ab[65536];
    bool bDone = false;
    m_socket.async_read_some(net::buffer(ab), [&](boost::system::error_code error, size_t n) {
      bDone = true;
      // A read cut by the time limit below is no close.
      if (error && error != net::error::operation_aborted) m_bClosed = true;
      m_strReceived.append(ab, n);
    });
    // An io_context that ran out of work stays stopped; without restart, run_for would return at
    // once.
    m_io.restart();
    m_io.run_for(tEnd - std::chrono::steady_clock::now());
    if (!bDone) {
      // The handler refers to ab and bDone on this stack frame, so the cancelled read must finish
      // before they go.
      m_socket.cancel();
      m_io.restart();
      m_io.run();
    }
  }
  return fnDone(m_strReceived);
}

std::string CHttpClient::ReadAll(std::chrono::milliseconds wait) {
  ReadUntil([](const std::string&) { return false; }, wait);
  return m_strReceived;
}

std::string CHttpReply::Field(const std::string& strName) const {
  const size_t n = m_strHead.find("\r\n" + strName + ": ");
  if (n == std::string::npos) return "";
  // The 4 covers the leading line break and the colon with its space. In "HTTP/1.1 200 OK\r\nETag:
  // 7\r\n" the match is at 15 and the value at 23.
  const size_t nStart = n + strName.size() + 4;
  return m_strHead.substr(nStart, m_strHead.find("\r\n", nStart) - nStart);
}

CHttpReply ParseHttpReply(const std::string& strRaw) {
  CHttpReply reply;
  const size_t nEnd = strRaw.find("\r\n\r\n");
  if (strRaw.rfind("HTTP/1.1 ", 0) != 0 || nEnd == std::string::npos) return reply;
  reply.m_nStatus = std::stoi(strRaw.substr(9, 3));
  // Keeps the last field's line break, which Field needs to find the end of its value.
  reply.m_strHead = strRaw.substr(0, nEnd + 2);
  reply.m_strBody = strRaw.substr(nEnd + 4);
  return reply;
}

CHttpReply HttpExchange(uint16_t nPort, const std::string& strRequest) {
  CHttpClient client(nPort);
  EXPECT_TRUE(client.IsConnected()) << "port " << nPort;
  client.Send(strRequest);
  // Waits for the server to close; if it keeps the connection open, this takes the full default
  // wait.
  return ParseHttpReply(client.ReadAll());
}

std::string HttpRequest(const std::string& strTarget, const std::string& strMethod) {
  return strMethod + " " + strTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::vector<nlohmann::json> FeedStates(const std::string& strFeed) {
  static const std::string strStart = "event: state\ndata: ";
  std::vector<nlohmann::json> states;
  for (size_t n = 0; (n = strFeed.find(strStart, n)) != std::string::npos;) {
    n += strStart.size();
    const size_t nEnd = strFeed.find("\n\n", n);
    // A message still on its way has no blank line yet and is left out.
    if (nEnd == std::string::npos) break;
    states.push_back(nlohmann::json::parse(strFeed.substr(n, nEnd - n)));
    n = nEnd;
  }
  return states;
}

// Requests that try to get past the loopback server's rules over a raw
// socket, with what the server must answer. The server's own tests and the
// end-to-end test of the executable run the same rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/testing/client.h"

namespace zelmar::shell::testing {

struct HostileRequest {
  std::string name;
  std::string bytes;  // sent as they stand, before a plain follow-up request
  int status;         // the answer to `bytes`
  bool keeps;         // whether the follow-up on the same connection is answered
};

// `cookie` is the "name=value" of a redeemed session cookie. The rows that
// must be refused sit beside plain requests of the same shape that must
// still be served.
inline std::vector<HostileRequest> HostileRequests(uint16_t port, const std::string& cookie) {
  const std::string p = std::to_string(port);
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string head = host + "Cookie: " + cookie + "\r\n";
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string ownOrigin = "Origin: http://127.0.0.1:" + p + "\r\n";
  // What runs as a second request (an extra 200) if the server takes the
  // body's end from the wrong header.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + head + "\r\n";
  const std::string smuggledLength = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  return {
      {"plain request", "GET / HTTP/1.1\r\n" + head + "\r\n", 200, true},
      {"length-delimited body", "POST / HTTP/1.1\r\n" + head + "Content-Length: 5\r\n\r\nhello",
       405, true},
      {"chunked body",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       405, true},
      {"chunked, written in capitals",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", 405, true},

      {"two Host fields, ours first",
       "GET / HTTP/1.1\r\n" + head + "Host: evil.example:" + p + "\r\n\r\n", 400, true},
      {"two Host fields, both ours", "GET / HTTP/1.1\r\n" + head + host + "\r\n", 400, true},

      {"absolute form naming us",
       "GET http://127.0.0.1:" + p + "/select HTTP/1.1\r\n" + head + "\r\n", 200, true},
      {"absolute form naming another host", "GET http://evil.example/ HTTP/1.1\r\n" + head + "\r\n",
       403, true},
      {"absolute form naming another host with our port",
       "GET http://evil.example:" + p + "/media/x HTTP/1.1\r\n" + head + "\r\n", 403, true},
      {"absolute form hiding another host behind user info",
       "GET http://127.0.0.1:" + p + "@evil.example/ HTTP/1.1\r\n" + head + "\r\n", 403, true},
      {"absolute form with user info",
       "GET http://u@127.0.0.1:" + p + "/ HTTP/1.1\r\n" + head + "\r\n", 403, true},
      {"absolute form over another scheme",
       "GET https://127.0.0.1:" + p + "/ HTTP/1.1\r\n" + head + "\r\n", 403, true},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + head + "\r\n", 400, true},

      {"upgrade with our Origin, then another",
       "GET /bridge HTTP/1.1\r\n" + head + upgrade + ownOrigin +
           "Origin: http://evil.example\r\n\r\n",
       403, true},
      {"upgrade with our Origin twice",
       "GET /bridge HTTP/1.1\r\n" + head + upgrade + ownOrigin + ownOrigin + "\r\n", 403, true},
      {"two Origin fields on a plain request",
       "GET / HTTP/1.1\r\n" + head + ownOrigin + "Origin: http://evil.example\r\n\r\n", 403, true},

      {"chunked not the final coding",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       400, false},
      {"an unknown coding",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, false},
      {"an unknown coding before chunked",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400, false},
      {"an unknown coding, then Content-Length",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: gzip\r\n" + smuggledLength + "\r\n" +
           smuggled,
       400, false},
      {"Content-Length, then chunked",
       "POST / HTTP/1.1\r\n" + head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "0\r\n\r\n" + smuggled,
       400, false},
      {"chunked, then Content-Length",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n" + smuggledLength + "\r\n" +
           "0\r\n\r\n" + smuggled,
       400, false},
      {"chunked twice in one field",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400, false},
      {"an empty Transfer-Encoding",
       "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: \r\n" + smuggledLength + "\r\n" +
           smuggled,
       400, false},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400,
       false},
      {"not HTTP", "HELLO\r\n\r\n", 400, false},
  };
}

// Sends every row with a plain follow-up request on one connection and
// checks the answers.
inline void CheckHostileRequests(uint16_t port, const std::string& cookie) {
  const std::string followUp = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";
  for (const HostileRequest& r : HostileRequests(port, cookie)) {
    SCOPED_TRACE(r.name);
    std::vector<int> want = {r.status};
    if (r.keeps) want.push_back(200);
    EXPECT_EQ(RawStatuses(port, r.bytes + followUp), want);
  }
}

}  // namespace zelmar::shell::testing

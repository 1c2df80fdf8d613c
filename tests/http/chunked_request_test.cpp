#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/request_parser.h"
#include "http/server.h"
#include "support/http_client.h"

namespace murvale::http {
namespace {

// Requests whose chunked body ends with the shortest final chunk ("0\r\n\r\n"), right after
// the header or after a data chunk, with and without a trailer.
const std::string kChunked[] = {
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /m HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
};

// The parser must report a cut-off request as waiting for more, wherever the cut falls; in
// particular right after the final chunk's size line, where asking the HTTP parser again with
// the same bytes used to trip its internal checks and end the process.
TEST(ChunkedRequestTest, EveryPrefixWaitsForMore) {
  for (const std::string& bytes : kChunked) {
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      SCOPED_TRACE(bytes.substr(0, n));
      ParsedRequest p = ParseRequest(std::string_view(bytes).substr(0, n), 100, 1024);
      EXPECT_FALSE(p.complete);
      EXPECT_EQ(p.errorStatus, 0);
    }
    SCOPED_TRACE(bytes);
    ParsedRequest whole = ParseRequest(bytes, 100, 1024);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.errorStatus, 0);
    EXPECT_EQ(whole.consumed, bytes.size());
  }
}

// A client that sends the end of a chunked body a byte at a time must get its answer. The
// pauses only give the server a chance to parse each piece on its own; without them the test
// is weaker, never wrong.
TEST(ChunkedRequestTest, ServerTakesTheFinalChunkByteByByte) {
  ServerOptions options;
  options.port = 0;
  Server server(options, [](Request& request) {
    Response r;
    r.body = "got " + request.body;
    return r;
  });
  auto port = server.Start();
  ASSERT_TRUE(port.has_value()) << port.error().message;

  for (const std::string& bytes : kChunked) {
    SCOPED_TRACE(bytes);
    testing::HttpClient client(*port);
    ASSERT_TRUE(client.Connect()) << client.error();
    std::size_t headerEnd = bytes.find("\r\n\r\n") + 4;
    ASSERT_TRUE(client.Send(std::string_view(bytes).substr(0, headerEnd)));
    for (char c : std::string_view(bytes).substr(headerEnd)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
    }
    auto answer = client.Read();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_TRUE(answer->statusLine.starts_with("HTTP/1.1 200 "));
  }
}

}  // namespace
}  // namespace murvale::http

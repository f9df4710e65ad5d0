// Copyright the qxr authors.
// Reading requests: good heads and bodies in every framing, each way a
// request is refused with its status, and requests that come in pieces.
#include "server/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace QXR {
namespace Server {
namespace {

// Drives RequestReader with literal HTTP bytes and checks the stage, parsed head, body, refusal
// and number of bytes used. The two table-driven tests go through Read, which plays the
// connection: it keeps the bytes Take left unused, adds more and asks for the body once the head
// is whole. The other tests call Take, ReadBody and Reset themselves, because they check exactly
// where the reader stops between those calls. The readers share this body limit, so a body of 4096
// bytes must pass and one of 4097 must get 413.
constexpr std::uint64_t kMaxBody = 4096;

// Feeds `bytes` in pieces of `piece` bytes as a connection would, the body
// asked for as soon as the head is whole; answers the reader's stage.
RequestReader::Stage Read(RequestReader& reader, const std::string& bytes, std::size_t piece,
                          std::size_t* used = nullptr) {
  // Holds only bytes the reader has not used yet. Take may leave some behind, and they must be
  // offered again in front of whatever comes next.
  std::string buffer;
  std::size_t fed = 0;
  std::size_t taken = 0;
  for (;;) {
    // This has to come before Take: in kBody the reader uses nothing until ReadBody is called, so
    // the loop would feed all its input and end with the body unread.
    if (reader.stage() == RequestReader::Stage::kBody) reader.ReadBody();
    const std::size_t n = reader.Take(buffer);
    buffer.erase(0, n);
    taken += n;
    const RequestReader::Stage stage = reader.stage();
    // Both stages are final for a request. Leaving here also means that input behind a refusal is
    // never fed, as with the 1 MiB header line.
    if (stage == RequestReader::Stage::kDone || stage == RequestReader::Stage::kRefused) break;
    // More input is added only when the reader is stuck or the buffer is empty. If Take used the
    // head and left body bytes, the loop goes round without feeding, so that ReadBody runs and
    // those bytes are offered again.
    if (n == 0 || buffer.empty()) {
      // The input ran out in the middle of a request. The stage returned is then kHead or kBody,
      // which the callers' checks for kDone or kRefused report as a failure.
      if (fed == bytes.size()) break;
      // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and then 3.
      const std::size_t more = std::min(piece, bytes.size() - fed);
      buffer.append(bytes, fed, more);
      fed += more;
    }
  }
  if (used != nullptr) *used = taken;
  return reader.stage();
}

TEST(QxrhubRequestTest, ReadsGoodRequestsInAnyPieces) {
  // The keep_alive column follows the version unless a Connection field says otherwise: true for
  // HTTP/1.1, false for HTTP/1.0. In the chunked case the chunks of 3 and 2 bytes join to "hello",
  // with the extension and the trailer kept out of the body.
  const struct {
    const char* name;
    std::string bytes;
    const char* method;
    const char* path;
    std::string body;
    bool keep_alive;
  } cases[] = {
      {"a GET", "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1:7557\r\n\r\n", "GET", "/readyz", "", true},
      {"a query string", "GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/metrics", "",
       true},
      {"a length", "POST /soap HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST",
       "/soap", "hello", true},
      {"chunked with an extension and a trailer",
       "POST /soap HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nTrailer-Field: 1\r\n\r\n",
       "POST", "/soap", "hello", true},
      {"HTTP/1.0 without Host", "GET /livez HTTP/1.0\r\n\r\n", "GET", "/livez", "", false},
      {"HTTP/1.0 asking for keep-alive", "GET /livez HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET", "/livez", "", true},
      {"close asked", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET", "/", "",
       false},
      {"the same length twice",
       "POST /soap HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
       "Content-Length: 2\r\n\r\nok",
       "POST", "/soap", "ok", true},
      {"a body of the whole limit",
       "POST /soap HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
       "POST", "/soap", std::string(4096, 'x'), true},
  };
  for (const auto& c : cases) {
    // Single bytes split every token and line ending, 7 makes the cuts fall at varying places, and
    // the full size delivers everything in one piece. The result must be the same for all three.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      RequestReader reader(kMaxBody);
      ASSERT_EQ(Read(reader, c.bytes, piece), RequestReader::Stage::kDone)
          << c.name << " in pieces of " << piece << ": " << reader.refusal().reason;
      EXPECT_EQ(reader.head().method, c.method) << c.name;
      EXPECT_EQ(reader.head().path, c.path) << c.name;
      EXPECT_EQ(reader.body(), c.body) << c.name;
      EXPECT_EQ(reader.head().keep_alive, c.keep_alive) << c.name;
    }
  }
}

TEST(QxrhubRequestTest, RefusesWhatIsMalformedOrTooLarge) {
  const std::string host = "Host: h\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\n" + host;
  // With the Host field already there, these 100 make 101 fields, one over kMaxFields, while the
  // head stays far below 16 KiB. The 431 can therefore only come from the field count.
  for (int i = 0; i < 100; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  // The chunk sizes are hexadecimal: 800 and 801 are 2048 and 2049 bytes, together 4097, one over
  // the limit, though each chunk alone would fit. The single chunk of 10000000 announces 268435456
  // bytes and sends none, so it must be refused on its size line alone.
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a head over 16 KiB",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"endless header lines", "GET / HTTP/1.1\r\n" + host + std::string(1 << 20, 'a'), 431},
      {"101 fields", many_fields, 431},
      {"a request line over 16 KiB", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"no HTTP", "GARBAGE\r\n\r\n", 400},
      {"two different lengths",
       "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"a length and chunked",
       "POST /soap HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked and a length",
       "POST /soap HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"a malformed length", "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", 400},
      {"a negative length", "POST /soap HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"a length past 64 bits",
       "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"a coding other than chunked",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"a NUL in a field",
       "GET / HTTP/1.1\r\n" + host + "X: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"a control byte in a field", "GET / HTTP/1.1\r\n" + host + "X: a\x01z\r\n\r\n", 400},
      {"a line without a colon", "GET / HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"an absolute-form target", "GET http://evil.example/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an asterisk target", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"HTTP/2 in a request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      {"bad chunk framing",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       400},
      {"a chunk size that is no number",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", 400},
      {"an endless chunk extension",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5;" +
           std::string(40000, 'e'),
       400},
      {"a declared length past the limit",
       "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n", 413},
      {"chunks past the limit",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'a') + "\r\n801\r\n" + std::string(0x801, 'b') + "\r\n0\r\n\r\n",
       413},
      {"one chunk past the limit",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10000000\r\n", 413},
  };
  for (const auto& c : cases) {
    RequestReader reader(kMaxBody);
    // EXPECT rather than ASSERT, so that one failing case does not hide the cases after it.
    EXPECT_EQ(Read(reader, c.bytes, 4096), RequestReader::Stage::kRefused)
        << c.name << " " << static_cast<int>(reader.stage());
    EXPECT_EQ(reader.refusal().status, c.status) << c.name << ": " << reader.refusal().reason;
    EXPECT_FALSE(reader.refusal().reason.empty()) << c.name;
  }
}

TEST(QxrhubRequestTest, StopsAtTheHeadUntilTheBodyIsAskedFor) {
  const std::string head =
      "POST /soap HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  RequestReader reader(kMaxBody);
  // Head and body arrive together, yet the count must end at the head: the caller has to keep
  // "abc" and offer it again.
  const std::size_t used = reader.Take(head + "abc");
  EXPECT_EQ(used, head.size());
  ASSERT_EQ(reader.stage(), RequestReader::Stage::kBody);
  EXPECT_TRUE(reader.head().expect_continue);
  EXPECT_EQ(*reader.head().content_length, 3u);
  EXPECT_EQ(reader.Take("abc"), 0u) << "no body before it is asked for";
  reader.ReadBody();
  EXPECT_EQ(reader.Take("abc"), 3u);
  EXPECT_EQ(reader.stage(), RequestReader::Stage::kDone);
  EXPECT_EQ(reader.body(), "abc");
}

TEST(QxrhubRequestTest, LeavesPipelinedRequestsForTheNext) {
  const std::string one = "GET /livez HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string two = "POST /soap HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok";
  std::string buffer = one + two;
  RequestReader reader(kMaxBody);
  // A GET without a length or chunked coding has no body, so a single Take reaches kDone without
  // ReadBody and must not touch the POST behind it.
  std::size_t used = reader.Take(buffer);
  ASSERT_EQ(reader.stage(), RequestReader::Stage::kDone);
  EXPECT_EQ(used, one.size());
  EXPECT_EQ(reader.head().path, "/livez");
  // The used bytes go before the next Take, or the first request would be read a second time.
  // Reset clears the reader but knows nothing of this buffer.
  buffer.erase(0, used);
  reader.Reset();
  EXPECT_FALSE(reader.started());
  used = reader.Take(buffer);
  ASSERT_EQ(reader.stage(), RequestReader::Stage::kBody);
  reader.ReadBody();
  // The buffer was not erased after the head this time, so `used` is the offset at which the body
  // starts. Adding the second count makes the total the length of the whole second request.
  used += reader.Take(buffer.substr(used));
  EXPECT_EQ(reader.stage(), RequestReader::Stage::kDone);
  EXPECT_EQ(reader.head().path, "/soap");
  EXPECT_EQ(reader.body(), "ok");
  EXPECT_EQ(used, two.size());
}

TEST(QxrhubRequestTest, FieldsAreFoundInAnyCase) {
  RequestReader reader(kMaxBody);
  reader.Take("GET / HTTP/1.1\r\nhOsT: h\r\nX-Request-Id: abc\r\n\r\n");
  ASSERT_EQ(reader.stage(), RequestReader::Stage::kDone);
  // ASSERT, because the next line dereferences what Field returns and a missing field gives null.
  ASSERT_NE(reader.head().Field("x-request-id"), nullptr);
  EXPECT_EQ(*reader.head().Field("X-REQUEST-ID"), "abc");
  EXPECT_EQ(reader.head().Field("Origin"), nullptr);
}

}  // namespace
}  // namespace Server
}  // namespace QXR

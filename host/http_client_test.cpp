// Copyright the qxr authors.
// The host's HTTP client against a tiny server in the test that answers
// each request with bytes the case chooses, over plain TCP and over TLS
// alike (the same cases, the same reasons): replies well and badly formed,
// the bounds at their size and one past, keep-alive and Connection, replies
// without a body, connections closed by the server, servers that never
// answer, trickle or never stop, bodies handed on as they come, and
// certificates that cannot be trusted.
#include "host/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/test_tls.h"
#include "host/tls_channel.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Host {
namespace {

// The start of the client's reason when a reply breaks off. The table of refused replies looks for
// it inside the message, while the test of a half-sent second reply expects it as the whole
// message, so its wording must match the client's exactly.
const char kClosed[] = "the connection was closed or reset before the reply was complete";

enum class Scheme { kPlain, kTls };

// gtest appends this to each test's name, so a failure reads ".../Tls" or ".../Plain" rather than
// an index. Such names may hold only letters, digits and underscores.
std::string SchemeName(const ::testing::TestParamInfo<Scheme>& info) {
  return info.param == Scheme::kTls ? "Tls" : "Plain";
}

// The certificates of the whole test program, made once.
const TestCertificates& Certificates() {
  // The order of the two statics matters: the directory is made first because the certificates are
  // written to its path, and statics are destroyed in reverse, so it outlasts them. Clients are
  // given file paths from here, which therefore stay valid until the program ends.
  static Testing::TempDir dir("qxr.tls.");
  static TestCertificates certificates(dir.path());
  return certificates;
}

// One accepted connection as the case's answer sees it.
class Peer {
 public:
  // Borrows both handles; Serve makes them and releases them after the last answer. A null `ssl`
  // means plain TCP, and each method chooses its path by that.
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Writes all of `bytes` (over TLS as one record each time it is called);
  // false once the client has gone.
  bool Write(const std::string& bytes) {
    // An empty write counts as done without calling SSL_write, whose behaviour for zero bytes is
    // undefined; the case that answers with nothing comes this way. The socket is blocking, so a
    // successful SSL_write has taken the whole string, and any other count is a failure.
    if (ssl_ != nullptr) {
      return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                  static_cast<int>(bytes.size());
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The kernel may take fewer bytes than offered, so the loop goes on from `sent`.
      // MSG_NOSIGNAL turns a write to a client that has gone into an error return instead of a
      // SIGPIPE that would end the test program.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Both paths answer zero or less at the end of the stream or on failure, and ReadRequest treats
  // the two alike.
  ssize_t Read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return recv(fd_, buffer, size, 0);
  }
  // TLS may have decrypted more of a record than the last read had room for. Those bytes have left
  // the socket, so poll would not report them; ReadRequest asks here before it waits.
  bool Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

// Serves one connection at a time on 127.0.0.1, in plain TCP or TLS. For
// each request read, `answer` writes what the case wants and says whether
// the connection stays open.
class ScriptedServer {
 public:
  struct Request {
    // Connections whose TLS handshake failed are counted too, since Serve's loop steps the number
    // for each pass.
    int connection;  // counted from 0
    std::string text;
  };
  using Answer = std::function<bool(Peer& peer, const Request& request)>;

  // The thread is started last, once the context, the listener, the port and the pipe are in
  // place, as it uses them without a lock. If listening fails, the constructor returns before
  // that; `serving_` is then not joinable, which the destructor checks.
  ScriptedServer(Scheme scheme, Answer answer, bool wrong_name = false)
      : answer_(std::move(answer)) {
    // For plain TCP `ctx_` stays null, and that null is what makes Serve skip the handshake.
    if (scheme == Scheme::kTls) {
      ctx_ = Certificates().NewServerContext(wrong_name);
      if (ctx_ == nullptr) ADD_FAILURE() << "no TLS server context";
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one and servers of different cases or
    // parallel runs do not collide. getsockname then writes the chosen port back into `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The pipe is how the destructor wakes the serving thread, which may be blocked in poll with
    // no time limit.
    if (pipe(stop_) != 0) ADD_FAILURE() << "no pipe";
    serving_ = std::thread([this] { Serve(); });
  }
  // Stops the thread, then releases what it used. The byte wakes a thread that waits in Readable,
  // but not one that is inside an answer, so the join lasts until the answer returns; answers that
  // loop need their own way out. In the tests the client is declared after the server and so is
  // destroyed first, which also makes the peer's reads and writes end.
  ~ScriptedServer() {
    stopping_ = true;
    if (serving_.joinable()) {
      const char byte = 0;
      // One byte is enough however many waits follow: nobody reads it, so the pipe stays readable
      // and each later Readable answers false, first in ReadRequest and then in Serve's loop.
      EXPECT_EQ(write(stop_[1], &byte, 1), 1);
      serving_.join();
    }
    // Closed after the join, when the thread can no longer be polling or accepting on these
    // descriptors.
    close(stop_[0]);
    close(stop_[1]);
    close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  // Answers a copy taken under the lock, because the serving thread may still be appending while
  // the test looks at the list.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false when the test stops the server.
  bool Readable(int fd) {
    // Polls the given descriptor together with the pipe's read end, without a time limit.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      // A poll that failed, say interrupted by a signal, left no usable `revents`, so it is simply
      // tried again.
      if (poll(p, 2, -1) < 0) continue;
      // The stop is looked at first, so it wins over a client that keeps sending. For `fd` any
      // event counts, a hang-up or an error included: the read or accept that follows then reports
      // what happened.
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }
  // One request: its head and a Content-Length body. False at the end of
  // the connection or when stopped.
  bool ReadRequest(Peer& peer, std::string* pending, std::string* request) {
    // `pending` outlives the call and may hold the start of the next request. Each round first
    // tries to cut a whole request from it and reads more only if that fails. For the POST of
    // "<q/>" the head ends at `end`, the length is 4, and the request is the first end + 4 + 4
    // bytes: the head, its empty line and the body.
    for (;;) {
      const std::size_t end = pending->find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = pending->find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line end after the
        // digits. The name is matched in the one spelling the client writes. Requiring `at < end`
        // keeps the same words inside a body from being taken for a header field.
        if (at != std::string::npos && at < end) length = std::stoul(pending->substr(at + 16));
        if (pending->size() >= end + 4 + length) {
          *request = pending->substr(0, end + 4 + length);
          // Bytes beyond this request stay for the next call.
          pending->erase(0, end + 4 + length);
          return true;
        }
      }
      // Pending must come first: with bytes held in the TLS layer and none in the socket, waiting
      // in poll could last until the test stops the server.
      if (!peer.Pending() && !Readable(peer.fd())) return false;
      char buffer[4096];
      const ssize_t n = peer.Read(buffer, sizeof buffer);
      if (n <= 0) return false;
      pending->append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The accept loop, run on the server's own thread. Connections are served strictly one after
  // another: a second one waits in the listen backlog until the first has ended, so a client that
  // makes a new connection must have closed the old one, or the server must have ended it, before
  // it is answered.
  void Serve() {
    for (int connection = 0; Readable(listener_); ++connection) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int on = 1;
      // Without this the kernel may hold back a small write until an earlier one is acknowledged,
      // which would join or delay the single bytes that the trickling and split replies depend on.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // The handshake runs before anything is read as a request, so a client that refuses the
        // certificate leaves no entry in `requests_`. The certificate test relies on this to show
        // that no request was sent.
        if (SSL_accept(ssl) != 1) {
          // A client that did not trust the certificate, or spoke no TLS.
          SSL_free(ssl);
          close(fd);
          continue;
        }
      }
      Peer peer(fd, ssl);
      std::string pending;
      Request request{connection, {}};
      while (ReadRequest(peer, &pending, &request.text)) {
        {
          // The request is recorded before it is answered. Once the client has the reply, or sees
          // the connection closed in place of one, requests() already holds the request, so tests
          // can compare counts without waiting. The lock is released before the answer runs, since
          // an answer may take long.
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        // False from the answer ends this connection; the loop then goes back to accept the next.
        if (!answer_(peer, request)) break;
      }
      // SSL_free sends no close notice of its own, so over TLS the client sees the bare end of the
      // TCP stream. The cases whose body ends with the connection run against such an end.
      if (ssl != nullptr) SSL_free(ssl);
      close(fd);
    }
  }

  Answer answer_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  // Read end, then write end. The initial -1 makes the destructor's close calls harmless when the
  // constructor returned before making the pipe.
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Declared before `mutex_` and `requests_`, which is fine as the thread starts in the
  // constructor's body, when all members exist, and is joined in the destructor's body, before any
  // is destroyed.
  std::thread serving_;
  // Guards `requests_`, the list shared between the serving thread and the test's thread.
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// An answer that writes `bytes` to every request and keeps the connection.
ScriptedServer::Answer Always(std::string bytes, bool keep = true) {
  // Captures copies, because the answer runs on the server's thread after Always has returned and
  // its parameters are gone. With `keep` false the server closes the connection after the first
  // reply.
  return [bytes, keep](Peer& peer, const ScriptedServer::Request&) {
    EXPECT_TRUE(peer.Write(bytes));
    return keep;
  };
}

// Bounds small enough for a case to reach or pass by one. The tables repeat these numbers in
// literal sizes and in expected reasons such as "(a head over 1024 bytes)", so a change here must
// be carried there. The ten seconds leave a slow machine room; tests that wait for the deadline
// set one second instead.
HttpClient::Options SmallOptions() {
  HttpClient::Options options;
  options.timeout = std::chrono::seconds(10);
  options.max_head = 1024;
  options.max_body = 1000;
  return options;
}

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A head of exactly `size` bytes, its empty line included: the status line
// and one field padded to fit, then a body of two bytes.
std::string HeadOfSize(std::size_t size) {
  // The fixed parts take 39 and 4 bytes, so a size of 1024 is padded with 981 and a size of 1025
  // with 982. A size below 43 would wrap the unsigned subtraction, so callers must ask for at
  // least that. The body "ok" is not counted.
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'h') + end + "ok";
}

// A chunked body "ok" whose trailer fields hold exactly `size` bytes
// without their line ends.
std::string TrailersOfSize(std::size_t size) {
  // The bytes are split over two fields so that their sum reaches the bound while each line stays
  // well under it. For 1025 the lines hold 512 and 513 bytes: neither is too long as a line, and
  // the refusal must come from the trailers' total.
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  const std::string first = "T: ";
  reply += first + std::string(size / 2 - first.size(), 't') + "\r\n";
  // The second half is what is left, not size / 2 again, so an odd size does not lose a byte. The
  // 3 taken off below is the length of "U: ".
  const std::size_t rest = size - size / 2;
  reply += "U: " + std::string(rest - 3, 'u') + "\r\n\r\n";
  return reply;
}

// A reply with `count` header fields, the Content-Length among them.
std::string FieldsOfCount(int count) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  // Counting starts at 1 because the Content-Length is already one field. The fields are kept
  // short on purpose: 101 of them make a head of 830 bytes, under the 1024 of SmallOptions, so the
  // refusal is for their number and not for the head's size.
  for (int k = 1; k < count; ++k) reply += "F" + std::to_string(k) + ": v\r\n";
  return reply + "\r\nok";
}

std::string Interim(int count) {
  std::string heads;
  for (int k = 0; k < count; ++k) heads += "HTTP/1.1 100 Continue\r\n\r\n";
  return heads;
}

// Each TEST_P below runs twice, once for each scheme, with the same expectations, which is how the
// tests hold plain and TLS connections to the same replies and reasons.
class HttpClientTest : public ::testing::TestWithParam<Scheme> {
 protected:
  static void SetUpTestSuite() {
    // A TLS write to a client that has gone raises SIGPIPE in the server.
    signal(SIGPIPE, SIG_IGN);
    // Checked before the suite's cases, so trouble in making the certificates is reported as such
    // and not as a row of failed handshakes.
    ASSERT_EQ(Certificates().failure(), "");
  }
  // A null maker gives plain TCP. For TLS the client trusts the test's own CA and checks the
  // certificate against the address it connects to.
  std::unique_ptr<HttpClient> Client(int port, HttpClient::Options options = SmallOptions()) {
    return std::make_unique<HttpClient>("127.0.0.1", port, options,
                                        GetParam() == Scheme::kTls
                                            ? NewTlsChannels("127.0.0.1", Certificates().ca_file())
                                            : nullptr);
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, HttpClientTest, ::testing::Values(Scheme::kPlain, Scheme::kTls),
                         SchemeName);

TEST_P(HttpClientTest, ReadsEveryFormOfBody) {
  // Traced for the chunked row with an extension: "5;x=y" gives five bytes, "hello"; "1" gives the
  // blank; "A" is ten, the digits; "0" ends the chunks and the trailer field is read and dropped,
  // leaving "hello 0123456789". In the rows at the cap, 1f4 is 500, so two such chunks make
  // exactly 1000 bytes. Rows with leading zeros pin how many digits are read, whatever the value;
  // longer ones are refused in the next test.
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  } cases[] = {
      {"a Content-Length body", Ok("<Envelope/>"), 200, "<Envelope/>"},
      {"an empty body", Ok(""), 200, ""},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"an HTTP/1.0 reply", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n",
       200, "hello 0123456789"},
      {"chunk sizes in either case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\nB\r\nabcdefghijk\r\nf\r\n" +
           std::string(15, 'f') + "\r\nF\r\n" + std::string(15, 'F') + "\r\n0\r\n\r\n",
       200, "0123456789abcdefghijk" + std::string(15, 'f') + std::string(15, 'F')},
      {"a chunk size of as many digits as are read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000"
       "2\r\nok\r\n"
       "0\r\n\r\n",
       200, "ok"},
      {"a length of as many digits as are read",
       "HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000"
       "2\r\n\r\nok",
       200, "ok"},
      {"bare line ends, names in any case", "HTTP/1.1 503 Unavailable\ncontent-length: 4\n\ngone",
       503, "gone"},
      {"every field name in any case",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok"},
      {"a value after a tab", "HTTP/1.1 200 OK\r\nContent-Length:\t2\r\n\r\nok", 200, "ok"},
      {"a value between blanks and tabs", "HTTP/1.1 200 OK\r\nContent-Length: \t 2\t \r\n\r\nok",
       200, "ok"},
      {"a tab inside a value", "HTTP/1.1 200 OK\r\nX: a\tb\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok"},
      {"two equal Content-Lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"no length: the body ends with the connection",
       "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nall of it", 500, "all of it"},
      {"an interim reply before the real one", Interim(1) + Ok("after"), 200, "after"},
      {"as many interim replies as are taken", Interim(HttpClient::kMaxInterimHeads) + Ok("after"),
       200, "after"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"no body for 304, whatever its length",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 304, ""},
      {"a body at the cap", Ok(std::string(1000, 'x')), 200, std::string(1000, 'x')},
      {"chunks up to the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + std::string(500, 'a') +
           "\r\n1f4\r\n" + std::string(500, 'b') + "\r\n0\r\n\r\n",
       200, std::string(500, 'a') + std::string(500, 'b')},
      {"a body to the end at the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'e'), 200,
       std::string(1000, 'e')},
      {"a head at the bound", HeadOfSize(1024), 200, "ok"},
      {"as many header fields as a head may hold", FieldsOfCount(HttpClient::kMaxHeaderFields), 200,
       "ok"},
      {"trailers at the bound", TrailersOfSize(1024), 200, "ok"},
  };
  for (const auto& c : cases) {
    // Every reply is followed by the end of the connection, as the cases
    // without a length need; the others do not wait for it.
    ScriptedServer server(GetParam(), Always(c.reply, false));
    auto client = Client(server.port());
    // An empty content type means the request goes without a body and without the fields that
    // describe one.
    StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {});
    // An ASSERT here leaves the whole test at the first bad row, because the reply's value may not
    // be looked at without one; the EXPECTs after it let the other rows run. The row's name is
    // printed since the line number is the same for all.
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.status().message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

TEST_P(HttpClientTest, RefusesWhatIsNoWellFormedReply) {
  // Several rows pin the moment of refusal too. A Content-Length of 1001 is sent without a body,
  // and the chunk size 1f5 (501, after 500 bytes taken) without its data: a client that waited for
  // those bytes would see the connection end and report that instead of the size. In the rows for
  // interim replies, five "100" heads are one more than is taken, so the fifth is the unexpected
  // one, while a 101 is refused at once.
  const struct {
    const char* name;
    std::string reply;
    // Looked for anywhere in the message, so the words around it may change without breaking the
    // table.
    std::string reason;
  } cases[] = {
      {"no HTTP at all", "hello there\r\n\r\n", "(a malformed status line)"},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", "(a malformed status line)"},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", "(a malformed status line)"},
      {"a status of four digits and nothing else", "HTTP/1.1 2000\r\n\r\n",
       "(a malformed status line)"},
      {"a status below 100", "HTTP/1.1 099 Low\r\n\r\n", "(a malformed status line)"},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\n\r\n", "(a malformed status line)"},
      {"another protocol", "HTTP/2.0 200 OK\r\n\r\n", "(a malformed status line)"},
      {"another minor version", "HTTP/1.2 200 OK\r\n\r\n", "(a malformed status line)"},
      {"a status too short", "HTTP/1.1 20\r\n\r\n", "(a malformed status line)"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n",
       "(a malformed header field)"},
      {"a field with an empty name", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n",
       "(a malformed header field)"},
      {"a field name with a blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       "(a malformed header field)"},
      {"a field line that continues the one before",
       "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", "(a malformed header field)"},
      {"a head over the bound", HeadOfSize(1025), "(a head over 1024 bytes)"},
      {"a head that never ends", "HTTP/1.1 200 OK\r\n" + std::string(2000, 'a'),
       "(a head over 1024 bytes)"},
      {"more header fields than a head may hold", FieldsOfCount(HttpClient::kMaxHeaderFields + 1),
       "(too many header fields)"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1x",
       "(a malformed Content-Length)"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "(a malformed Content-Length)"},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
       "(a malformed Content-Length)"},
      {"a length of more digits than are read",
       "HTTP/1.1 200 OK\r\nContent-Length: 000000000000000000"
       "2\r\n\r\nok",
       "(a malformed Content-Length)"},
      {"a list of lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
       "(a malformed Content-Length)"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "(two different Content-Lengths)"},
      {"a length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "(both a Content-Length and chunked)"},
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n0\r\n\r\n",
       "(both a Content-Length and chunked)"},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "(an unsupported Transfer-Encoding)"},
      {"a compressed body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "(an unsupported Transfer-Encoding)"},
      {"compressed, then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "(an unsupported Transfer-Encoding)"},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "(a malformed chunk size)"},
      {"an empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "(a malformed chunk size)"},
      {"a chunk size of more digits than are read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000000000000"
       "2\r\nok\r\n"
       "0\r\n\r\n",
       "(a malformed chunk size)"},
      {"a chunk size past any length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "(a malformed chunk size)"},
      {"a chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "(a chunk longer than its size)"},
      {"a chunk line over the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1100, 'e'),
       "(a chunk line over 1024 bytes)"},
      {"trailers over the bound", TrailersOfSize(1025), "(trailers over 1024 bytes)"},
      {"a length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n",
       "larger than the 1000 bytes a reply may hold"},
      {"chunks over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + std::string(500, 'a') +
           "\r\n1f5\r\n",
       "larger than the 1000 bytes a reply may hold"},
      {"a body to the end over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'a'),
       "larger than the 1000 bytes a reply may hold"},
      {"a control byte in a field", "HTTP/1.1 200 OK\r\nX: a\x01z\r\nContent-Length: 0\r\n\r\n",
       "(a control byte in a header field)"},
      {"a DEL byte in a field", "HTTP/1.1 200 OK\r\nX: a\x7fz\r\nContent-Length: 0\r\n\r\n",
       "(a control byte in a header field)"},
      {"the last control byte in a field",
       "HTTP/1.1 200 OK\r\nX: a\x1fz\r\nContent-Length: 0\r\n\r\n",
       "(a control byte in a header field)"},
      {"a carriage return inside a field",
       "HTTP/1.1 200 OK\r\nX: a\rz\r\nContent-Length: 0\r\n\r\n",
       "(a control byte in a header field)"},
      {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", "(an unexpected HTTP 101)"},
      {"more interim replies than are taken",
       Interim(HttpClient::kMaxInterimHeads + 1) + Ok("after"), "(an unexpected HTTP 100)"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", kClosed},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       kClosed},
      {"chunks without their end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", kClosed},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Len", kClosed},
      {"nothing", "", kClosed},
  };
  for (const auto& c : cases) {
    ScriptedServer server(GetParam(), Always(c.reply, false));
    auto client = Client(server.port());
    StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {});
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_NE(reply.status().message().find(c.reason), std::string::npos)
        << c.name << ": " << reply.status().message();
    // A reply that broke on a new connection is not asked for again.
    EXPECT_EQ(client->connections(), 1) << c.name;
    // The server's own count confirms it: the request arrived once. Retrying is meant for a reused
    // connection, and here it was new.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

// What the head says of the connection decides whether the next request
// takes it again; the server itself keeps every connection open.
TEST_P(HttpClientTest, ConnectionFieldsDecideWhetherTheConnectionStays) {
  // The rows hold these rules: HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless
  // told keep-alive; the values are compared as whole list items in any case, so "closed" and
  // "x-close" mean nothing; and "close" wins over "keep-alive" whichever comes first, in one field
  // or in two.
  const struct {
    const char* head;  // status line and fields, without the length
    bool stays;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n", false},
      {"HTTP/1.1 200 OK\r\nconnection: CLOSE\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive,close\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close , keep-alive\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade,\tclose\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: x-close\r\n", true},
      {"HTTP/1.1 200 OK\r\nX-Connection: close\r\n", true},
      {"HTTP/1.0 200 OK\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", true},
      {"HTTP/1.0 200 OK\r\nCONNECTION: upgrade, keep-alive\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nConnection: upgrade\r\n", true},
  };
  for (const auto& c : cases) {
    ScriptedServer server(GetParam(),
                          Always(std::string(c.head) + "Content-Length: 2\r\n\r\nok", true));
    auto client = Client(server.port());
    // The second request is what shows the decision: it either travels on the first connection,
    // leaving the count at 1, or needs another, making it 2.
    for (int k = 0; k < 2; ++k) {
      StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {});
      ASSERT_TRUE(reply.ok()) << c.head << reply.status().message();
      EXPECT_EQ(reply->body, "ok") << c.head;
    }
    EXPECT_EQ(client->connections(), c.stays ? 1 : 2) << c.head;
  }
}

// A reply that has no body is followed at once by the next reply on the
// same connection: a body read for it would take the next reply's bytes.
TEST_P(HttpClientTest, NoBodyIsReadWhereNoneFollows) {
  const struct {
    const char* name;
    const char* method;
    std::string head;
    int status;
  } cases[] = {
      {"204 with a length", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304},
      {"304 chunked", "GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       304},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200},
      {"HEAD chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    ScriptedServer server(GetParam(), [&c](Peer& peer, const ScriptedServer::Request& request) {
      // The first path gets the bare head and nothing behind it. The server writes again only
      // after the second request has arrived, so a client that waited for the announced five bytes
      // would sit there until its deadline, and the first exchange would fail.
      EXPECT_TRUE(
          peer.Write(request.text.find("/first") != std::string::npos ? c.head : Ok("next")));
      return true;
    });
    auto client = Client(server.port());
    StatusOr<HttpReply> first = client->Exchange(c.method, "/first", {}, {});
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.status().message();
    EXPECT_EQ(first->status, c.status) << c.name;
    EXPECT_EQ(first->body, "") << c.name;
    StatusOr<HttpReply> next = client->Exchange("GET", "/next", {}, {});
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.status().message();
    EXPECT_EQ(next->body, "next") << c.name;
    // Still one connection: a reply without a body must leave it fit for the next request, not be
    // escaped by closing it.
    EXPECT_EQ(client->connections(), 1) << c.name;
  }
}

TEST_P(HttpClientTest, OneConnectionCarriesEveryRequest) {
  ScriptedServer server(GetParam(), Always(Ok("<r/>")));
  auto client = Client(server.port());
  client->AddHeader("Authorization: Bearer s3cret");
  // Three POSTs and then a GET on the same client, to show that a body leaves nothing behind that
  // disturbs the next request.
  for (int i = 0; i < 3; ++i) {
    StatusOr<HttpReply> reply = client->Exchange("POST", "/soap", "<q/>", "text/xml");
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->body, "<r/>");
  }
  ASSERT_TRUE(client->Exchange("GET", "/v1/authorization", {}, {}).ok());
  EXPECT_EQ(client->connections(), 1);
  const std::vector<ScriptedServer::Request> requests = server.requests();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 4u);
  // The exact bytes, order included: request line, Host with the port, the fixed fields from
  // AddHeader, the type and length of the body, an empty line, the body.
  EXPECT_EQ(requests[0].text,
            "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAuthorization: Bearer s3cret\r\nContent-Type: text/xml\r\n"
                "Content-Length: 4\r\n\r\n<q/>");
  // Without a content type neither Content-Type nor Content-Length is written, and the request
  // ends with the empty line.
  EXPECT_EQ(requests[3].text,
            "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAuthorization: Bearer s3cret\r\n\r\n");
  for (const auto& r : requests) EXPECT_EQ(r.connection, 0);
}

TEST_P(HttpClientTest, AConnectionTheServerClosedIsMadeAgain) {
  // Each row sends three requests and ends with three connections. In the last row the first
  // request is answered on connection 0; the second is dropped there and repeated on connection 1;
  // the third is dropped on connection 1 and repeated on connection 2. That makes 1 + 2 + 2 = 5
  // requests. In the row with "junk", the extra bytes could be mistaken for the start of the next
  // reply, so the connection is not used again.
  const struct {
    const char* name;
    ScriptedServer::Answer answer;
    int connections;
    int requests;  // as the server saw them
  } cases[] = {
      // The server says so, or closes without saying.
      {"Connection: close",
       Always("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"), 3, 3},
      {"an HTTP/1.0 reply", Always("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), 3, 3},
      {"closed after each reply", Always(Ok("ok"), false), 3, 3},
      {"bytes behind the reply", Always(Ok("ok") + "junk"), 3, 3},
      // The server takes each later request on a connection, then closes
      // it unanswered, as one whose idle time ran out while the request
      // left: the request is sent once more on a new connection.
      {"closed as the request arrived",
       [](Peer& peer, const ScriptedServer::Request& r) {
         if (r.text.find("/again") != std::string::npos) {
           // Counts the "/again" requests seen by this thread: even ones are dropped, odd ones
           // answered. Each ScriptedServer has a thread of its own, so the count starts from zero
           // for every server; a plain static would carry over from the plain run to the TLS run.
           static thread_local int seen = 0;
           if (seen++ % 2 == 0) return false;
         }
         EXPECT_TRUE(peer.Write(Ok("ok")));
         return true;
       },
       3, 5},
  };
  for (const auto& c : cases) {
    ScriptedServer server(GetParam(), c.answer);
    auto client = Client(server.port());
    // The first path sets up a connection that has carried a whole exchange, the state in which a
    // retry is allowed; the other two each meet it as a reused one.
    for (const char* path : {"/first", "/again", "/again"}) {
      StatusOr<HttpReply> reply = client->Exchange("GET", path, {}, {});
      ASSERT_TRUE(reply.ok()) << c.name << " " << path << ": " << reply.status().message();
      EXPECT_EQ(reply->body, "ok") << c.name;
    }
    EXPECT_EQ(client->connections(), c.connections) << c.name;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests)) << c.name;
  }
}

TEST_P(HttpClientTest, ARequestWhoseReplyHadBegunIsNotSentAgain) {
  // The second request is answered in part, then the connection closes.
  ScriptedServer server(GetParam(), [](Peer& peer, const ScriptedServer::Request& r) {
    if (r.text.find("/second") == std::string::npos) {
      EXPECT_TRUE(peer.Write(Ok("ok")));
      return true;
    }
    // Ten bytes are promised and three are sent. As part of the reply has come, the server may
    // have acted on the request, and repeating it could do the work twice.
    EXPECT_TRUE(peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
    return false;
  });
  auto client = Client(server.port());
  ASSERT_TRUE(client->Exchange("GET", "/first", {}, {}).ok());
  StatusOr<HttpReply> reply = client->Exchange("GET", "/second", {}, {});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), kClosed);
  // Two requests on one connection: the first and the half-answered one, with no third attempt.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(client->connections(), 1);
}

TEST_P(HttpClientTest, FailuresToReachTheServerAreNamed) {
  HttpClient::Options options = SmallOptions();
  // Short, as the first case waits it out in full; the number also appears in the expected
  // message.
  options.timeout = std::chrono::seconds(1);
  {
    // A server that reads the request and never answers.
    ScriptedServer server(GetParam(), [](Peer&, const ScriptedServer::Request&) { return true; });
    auto client = Client(server.port(), options);
    StatusOr<HttpReply> reply = client->Exchange("POST", "/soap", "<q/>", "text/xml");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), "timed out after 1 s waiting for the reply");
  }
  {
    // Nothing listens on a port that was just free.
    int port = 0;
    {
      // This server exists just to find a port: its destructor closes the listener, and connecting
      // there is then refused. For TLS the reason is the same, since the refusal comes before any
      // handshake.
      ScriptedServer gone(GetParam(), Always(""));
      port = gone.port();
    }
    auto client = Client(port, options);
    StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), "connection refused");
  }
}

// --timeout bounds each exchange as a whole: a server that sends a byte
// now and then, never long enough apart for a bound on each read, is
// stopped at the deadline all the same, wherever in the reply it trickles.
TEST_P(HttpClientTest, ATricklingReplyIsStoppedAtTheDeadline) {
  // At one byte each 50 ms, about twenty bytes arrive within the second. That is far below the
  // head's 1024, the announced 999 (3e7 in hexadecimal) and the cap of 1000, so neither a bound
  // nor the end of a body can stop the reply before the deadline does.
  const struct {
    const char* name;
    std::string start;  // written at once
    char trickled;      // then this byte, again and again
  } cases[] = {
      {"in the head", "HTTP/1.1 200 OK\r\nX-Slow: ", 'a'},
      {"in a Content-Length body", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n", 'b'},
      {"in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e7\r\n", 'c'},
      {"in a body to the end", "HTTP/1.1 200 OK\r\n\r\n", 'd'},
  };
  HttpClient::Options options = SmallOptions();
  options.timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    // Atomic because the test's thread sets it while the server's thread reads it. It is declared
    // before the server, whose destructor joins that thread, so it outlives the last read.
    std::atomic<bool> done{false};
    ScriptedServer server(GetParam(), [&](Peer& peer, const ScriptedServer::Request&) {
      if (!peer.Write(c.start)) return false;
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A failed write means the client has closed its end, the other way out of this loop.
        if (!peer.Write(std::string(1, c.trickled))) break;
      }
      return false;
    });
    auto client = Client(server.port(), options);
    StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {});
    // Set before the assertions, so the answer ends even if one of them leaves the test early; the
    // server's destructor waits for it.
    done = true;
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.status().message(), "timed out after 1 s waiting for the reply") << c.name;
  }
}

// A body that has no end is stopped at the cap when it is gathered, and at
// the deadline when it is handed on as it comes.
class CountingSink : public BodySink {
 public:
  // Takes the body of a 200 reply only; for another status the client would gather it under the
  // cap as usual.
  bool Wants(int status) override { return status == 200; }
  Status Take(std::string_view piece) override {
    // Counts the bytes and keeps none, so an endless body costs no memory here.
    taken += piece.size();
    return Status::Ok();
  }
  std::size_t taken = 0;
};

TEST_P(HttpClientTest, AnEndlessReplyIsStoppedAtTheCapOrTheDeadline) {
  // For the endless head, 17 bytes of status line and 12 for each field pass 1024 within the 84th
  // field, before the limit of 100 fields, so the size is the reason given. A chunk size of 64 is
  // 100 bytes, so gathered chunks reach the cap of 1000 after ten, and the eleventh is too much.
  // The streamed rows send the same bytes but have no such cap and run until the deadline.
  const struct {
    const char* name;
    std::string start;
    std::string piece;  // written again and again
    bool streamed;
    std::string reason;
  } cases[] = {
      {"a head", "HTTP/1.1 200 OK\r\n", "X: endless\r\n", false, "(a head over 1024 bytes)"},
      {"a body to the end", "HTTP/1.1 200 OK\r\n\r\n", std::string(100, 'e'), false,
       "larger than the 1000 bytes a reply may hold"},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "64\r\n" + std::string(100, 'c') + "\r\n", false,
       "larger than the 1000 bytes a reply may hold"},
      {"chunks handed on", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "64\r\n" + std::string(100, 'c') + "\r\n", true,
       "timed out after 1 s waiting for the reply"},
      {"a body to the end handed on", "HTTP/1.1 200 OK\r\n\r\n", std::string(100, 'e'), true,
       "timed out after 1 s waiting for the reply"},
  };
  HttpClient::Options options = SmallOptions();
  options.timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    std::atomic<bool> done{false};
    ScriptedServer server(GetParam(), [&](Peer& peer, const ScriptedServer::Request&) {
      if (!peer.Write(c.start)) return false;
      // Whole pieces joined up to at least 16 KiB, so that bytes come faster than a write per
      // piece would send them. As a batch holds no partial piece, the chunks still fit together
      // where one batch follows another.
      std::string batch;
      while (batch.size() < 16 * 1024) batch += c.piece;
      // A write may block once the client stops reading, and `done` alone would not wake it; the
      // client closing its connection after the failed exchange does, by making the write fail.
      while (!done && peer.Write(batch)) {
      }
      return false;
    });
    auto client = Client(server.port(), options);
    CountingSink sink;
    StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {}, c.streamed ? &sink : nullptr);
    done = true;
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_NE(reply.status().message().find(c.reason), std::string::npos)
        << c.name << ": " << reply.status().message();
    // More than `max_body` was handed on, which shows that the cap holds for gathered bodies and
    // not for streamed ones.
    if (c.streamed) {
      EXPECT_GT(sink.taken, 1000u) << c.name;
    }
  }
}

TEST_P(HttpClientTest, ABodyIsHandedOnAsItComesWhenTheSinkWantsIt) {
  // Keeps each piece, and refuses one that holds '!' so that a row can make the sink itself fail.
  class Recorder : public BodySink {
   public:
    bool Wants(int status) override { return status == 200; }
    Status Take(std::string_view piece) override {
      if (piece.find('!') != std::string_view::npos) return Status::Failed("a piece refused");
      // Copied into a string of its own, since the view does not own the bytes it shows.
      pieces.emplace_back(piece);
      return Status::Ok();
    }
    std::vector<std::string> pieces;
  };
  // Five times the `max_body` of SmallOptions: gathered, it would be refused, so a success shows
  // that the body went through the sink.
  const std::string big(5000, 'z');  // past the cap of a gathered body
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string gathered;  // the answer's own body
    std::string handed;    // what the sink took, joined
    std::string reason;    // a failure's
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "", "abcde", ""},
      {"past the cap of a gathered body", Ok(big), 200, "", big, ""},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\n" + big, 200, "", big, ""},
      {"a status the sink does not want", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", 500,
       "oops", "", ""},
      {"a piece the sink refuses", Ok("!"), 0, "", "", "a piece refused"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(GetParam(), Always(c.reply, false));
    auto client = Client(server.port());
    Recorder sink;
    StatusOr<HttpReply> reply = client->Exchange("GET", "/x", {}, {}, &sink);
    std::string handed;
    // Pieces are compared joined together, because where one ends depends on how the bytes
    // happened to arrive.
    for (const std::string& piece : sink.pieces) handed += piece;
    EXPECT_EQ(handed, c.handed) << c.name;
    if (!c.reason.empty()) {
      ASSERT_FALSE(reply.ok()) << c.name;
      // The sink's own message must come back unchanged, with nothing put around it. The row's
      // status of 0 is not looked at, as the loop goes on from here.
      EXPECT_EQ(reply.status().message(), c.reason) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.status().message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.gathered) << c.name;
  }
}

// The head's end may come in a later read than the rest of it. Over a
// socket pair the test writes the next part only once the client has read
// the one before.
TEST(HttpClientPlainTest, AHeadWhoseEndIsSplitAcrossReadsIsFound) {
  // The rows cut the head's end at each place where a search could miss it: inside the last line
  // end, between the two line ends, inside the first, with bare line feeds, and one byte at a
  // time. A client that searched just the newest bytes would not see an end that began in the read
  // before.
  const struct {
    std::vector<std::string> parts;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nok"}},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "\r\nok"}},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r", "\n\r\nok"}},
      {{"HTTP/1.1 200 OK\nContent-Length: 2\n", "\nok"}},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 2", "\r\n", "\r", "\n", "o", "k"}},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The port is a placeholder: the adopted socket stands in for a connection, so nothing is
    // dialled.
    HttpClient client("127.0.0.1", 1, SmallOptions());
    // From here the client owns ends[0] and closes it; the test closes ends[1] alone.
    ASSERT_TRUE(client.Adopt(ends[0]));
    StatusOr<HttpReply> reply = Status::Failed("not run");
    // The exchange needs its own thread, because it blocks waiting for the parts that this thread
    // is still to send.
    std::thread exchange([&] { reply = client.Exchange("GET", "/x", {}, {}); });
    for (const std::string& part : c.parts) {
      ASSERT_EQ(send(ends[1], part.data(), part.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(part.size()));
      // Until the client has taken it from its end.
      for (int k = 0; k < 10000; ++k) {
        int unread = 0;
        // FIONREAD tells how many bytes still wait at the client's end. Zero means the part was
        // read, so the next one arrives in a separate read instead of being joined to it. The loop
        // gives up after 10000 rounds of a millisecond, about the client's own ten seconds.
        if (ioctl(ends[0], FIONREAD, &unread) != 0 || unread == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Joined before `reply` is read, as the other thread writes it.
    exchange.join();
    close(ends[1]);
    ASSERT_TRUE(reply.ok()) << c.parts[0] << ": " << reply.status().message();
    EXPECT_EQ(reply->body, "ok") << c.parts[0];
  }
}

// Over TLS each write of the server is a record of its own, which the
// client reads on its own: the same splits.
TEST(HttpClientTlsTest, AHeadWhoseEndIsSplitAcrossRecordsIsFound) {
  // This test does not use the HttpClientTest fixture and may run alone, so it cannot count on the
  // fixture having set this.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::vector<std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "\r\nok"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n", "\nok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2", "\r\n", "\r", "\n", "o", "k"},
  };
  for (const auto& parts : cases) {
    ScriptedServer server(Scheme::kTls, [&parts](Peer& peer, const ScriptedServer::Request&) {
      // No waiting between the parts is needed here, unlike over the socket pair: even when
      // several records arrive together, each is a separate one to read.
      for (const std::string& part : parts) EXPECT_TRUE(peer.Write(part));
      return true;
    });
    HttpClient client("127.0.0.1", server.port(), SmallOptions(),
                      NewTlsChannels("127.0.0.1", Certificates().ca_file()));
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    ASSERT_TRUE(reply.ok()) << parts[0] << ": " << reply.status().message();
    EXPECT_EQ(reply->body, "ok") << parts[0];
  }
}

// An IPv6 address is written in brackets in Host, and only there.
TEST(HttpClientPlainTest, AnIpv6HostIsWrittenInBrackets) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // The address is given without brackets; the client has to add them, or the colon before the
  // port could not be told from those of the address.
  HttpClient client("::1", 8080, SmallOptions());
  ASSERT_TRUE(client.Adopt(ends[0]));
  const std::string reply = Ok("ok");
  // The reply is put into the socket before the request is sent, so a single thread is enough:
  // Exchange writes its request and finds the answer waiting.
  ASSERT_EQ(send(ends[1], reply.data(), reply.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(reply.size()));
  StatusOr<HttpReply> answer = client.Exchange("GET", "/x", {}, {});
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  char request[512];
  // Exchange has returned, so the whole request lies in the socket, and one read into a buffer far
  // larger than it gets all of it.
  const ssize_t n = recv(ends[1], request, sizeof request, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(request, static_cast<std::size_t>(n)),
            "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
  close(ends[1]);
}

// The hub's certificate is verified: by the CA given or the system's, and
// it must name the host as the address gives it.
TEST(HttpClientTlsTest, TheCertificateMustBeTrustedAndNameTheHost) {
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(Certificates().failure(), "");
  Testing::TempDir dir;
  // A file that exists and can be read but holds no certificate, so the failure is in what it
  // contains and not in finding it.
  const std::string empty_ca = dir.Write("empty.pem", "no certificate here\n");
  const struct {
    const char* name;
    const char* host;
    std::string ca_file;
    // Makes the server show a certificate that the same CA signed but for another name, which
    // parts the check of the name from the check of trust.
    bool wrong_name;
    std::string reason;  // empty: trusted
  } cases[] = {
      {"its CA", "127.0.0.1", Certificates().ca_file(), false, ""},
      {"its CA, by the name in the certificate", "localhost", Certificates().ca_file(), false, ""},
      {"another CA", "127.0.0.1", Certificates().other_ca_file(), false,
       "certificate not trusted: unable to get local issuer certificate"},
      {"the system's CAs", "127.0.0.1", "", false, "certificate not trusted: "},
      {"a certificate for another host", "127.0.0.1", Certificates().ca_file(), true,
       "certificate not trusted: it does not name 127.0.0.1"},
      {"a certificate for another name", "localhost", Certificates().ca_file(), true,
       "certificate not trusted: it does not name localhost"},
      {"a CA file without certificates", "127.0.0.1", empty_ca, false,
       "cannot load the trusted certificates of " + empty_ca},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Scheme::kTls, Always(Ok("ok")), c.wrong_name);
    // The host is given twice: to the client, which connects to it and writes it in Host, and to
    // the channels, which check the certificate against it. Both "localhost" and the address lead
    // to the same server, so the rows differ in the name alone.
    HttpClient client(c.host, server.port(), SmallOptions(), NewTlsChannels(c.host, c.ca_file));
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    if (c.reason.empty()) {
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.status().message();
      EXPECT_EQ(reply->body, "ok") << c.name;
      continue;
    }
    ASSERT_FALSE(reply.ok()) << c.name;
    // rfind from position 0 matches at the very start or not at all, so this tests a prefix. The
    // rest of some reasons comes from the TLS library or the machine's own certificates and is
    // left open.
    EXPECT_EQ(reply.status().message().rfind(c.reason, 0), 0u)
        << c.name << ": " << reply.status().message();
    // The request itself must not have left the client: it carries the fixed header fields, which
    // may hold credentials.
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(HttpClientTlsTest, AServerThatSpeaksNoTlsIsNamed) {
  signal(SIGPIPE, SIG_IGN);
  HttpClient::Options options = SmallOptions();
  options.timeout = std::chrono::seconds(1);
  {
    // A server that takes the connection and says nothing at all.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    HttpClient client("127.0.0.1", ntohs(addr.sin_port), options,
                      NewTlsChannels("127.0.0.1", Certificates().ca_file()));
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    ASSERT_FALSE(reply.ok());
    // The handshake counts as part of connecting, so the reason says so and not that a reply was
    // awaited.
    EXPECT_EQ(reply.status().message(), "timed out after 1 s while connecting");
    close(listener);
  }
  {
    // A server that answers the handshake with an HTTP reply.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    // On a thread of its own, because accept blocks until the client, run on this thread, has
    // connected. It answers in plain text without reading what the client sent.
    std::thread answer([listener] {
      const int fd = accept(listener, nullptr, nullptr);
      const std::string bytes = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      close(fd);
    });
    // It answers at once: a busy machine must not make its answer late.
    HttpClient client("127.0.0.1", ntohs(addr.sin_port), SmallOptions(),
                      NewTlsChannels("127.0.0.1", Certificates().ca_file()));
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    // Joined before the assertions: one that left the test with the thread still joinable would
    // end the whole program.
    answer.join();
    ASSERT_FALSE(reply.ok());
    // The bytes that came were no TLS record. The reason asks about the address because a plain
    // http server behind an https one is the likely cause.
    EXPECT_EQ(reply.status().message(), "the TLS handshake failed (is it an https hub?)");
    close(listener);
  }
}

}  // namespace
}  // namespace Host
}  // namespace QXR

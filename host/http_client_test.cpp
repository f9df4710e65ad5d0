// Copyright the qxr authors.
// The plain HTTP client against a tiny server in the test that answers
// each request with bytes the case chooses: replies well and badly formed,
// keep-alive, connections closed by the server, a server that never
// answers.
#include "host/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QXR {
namespace Host {
namespace {

// The client's constant has internal linkage and cannot be reached from here, so its text is
// repeated. The two must stay equal.
const char kClosed[] = "the connection was closed or reset before the reply was complete";

// Serves one connection at a time on 127.0.0.1. For each request read,
// `answer` writes what the case wants and says whether the connection
// stays open.
class ScriptedServer {
 public:
  struct Request {
    int connection;  // counted from 0
    // The request as it came off the socket, head and body together, so that a case can compare it
    // byte for byte.
    std::string text;
  };
  using Answer = std::function<bool(int fd, const Request& request)>;

  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system choose a free one. getsockname then reads it back,
    // so tests running side by side do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
      // No thread has been started at this point; the destructor sees that from joinable() and
      // skips the stop signal.
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (pipe(stop_) != 0) ADD_FAILURE() << "no pipe";
    // Started last, when the listener and the pipe exist and all members are constructed,
    // including those declared after the thread. The listener already queues connections, so a
    // client may connect before Serve runs.
    serving_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    if (serving_.joinable()) {
      const char byte = 0;
      // Nobody reads this byte, so the pipe stays readable. That matters because the thread may be
      // inside a connection: ReadRequest gives up first, and then the wait in Serve sees the same
      // signal and ends too.
      EXPECT_EQ(write(stop_[1], &byte, 1), 1);
      // The join comes before the descriptors are closed and the members destroyed, since the
      // thread uses them until it returns.
      serving_.join();
    }
    close(stop_[0]);
    close(stop_[1]);
    close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::vector<Request> requests() {
    // Returns a copy made under the lock, because the serving thread may still be adding to the
    // list.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false when the test stops the server.
  bool Readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      // There is no time limit here; the pipe is what ends the wait. A poll interrupted by a
      // signal is simply repeated.
      if (poll(p, 2, -1) < 0) continue;
      // The stop signal is looked at first, so it wins when a request is waiting as well.
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }
  // One request: its head and a Content-Length body. False at the end of
  // the connection or when stopped.
  bool ReadRequest(int fd, std::string* pending, std::string* request) {
    for (;;) {
      const std::size_t end = pending->find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = pending->find("Content-Length: ");
        // Skips the 16 characters of "Content-Length: ". The search is case-sensitive and matches
        // the spelling Exchange writes. A match behind the head's end belongs to a body and is
        // ignored.
        if (at != std::string::npos && at < end) length = std::stoul(pending->substr(at + 16));
        // The 4 is the empty line's CR LF CR LF. If the body has not fully come, the loop reads
        // more and looks again; bytes past this request stay in `pending` for the next.
        if (pending->size() >= end + 4 + length) {
          *request = pending->substr(0, end + 4 + length);
          pending->erase(0, end + 4 + length);
          return true;
        }
      }
      if (!Readable(fd)) return false;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // The client's close ends up here as 0, which is how a connection that the case keeps open
      // comes to its end.
      if (n <= 0) return false;
      pending->append(buffer, static_cast<std::size_t>(n));
    }
  }
  void Serve() {
    // The next connection is accepted when the current one is done. Until then the listen queue
    // holds it, so a client's connect succeeds even though nobody serves it yet.
    for (int connection = 0; Readable(listener_); ++connection) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string pending;
      Request request{connection, {}};
      while (ReadRequest(fd, &pending, &request.text)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the answer is written. A test that has its reply, or has seen the
          // connection close, therefore finds the request in requests() without waiting.
          requests_.push_back(request);
        }
        if (!answer_(fd, request)) break;
      }
      close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

void Write(int fd, const std::string& bytes) {
  // ASSERT_EQ returns from this function alone, so the caller goes on after a failed write while
  // the failure is recorded. MSG_NOSIGNAL keeps a client that has already closed from ending the
  // test process.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// An answer that writes `bytes` to every request and keeps the connection.
ScriptedServer::Answer Always(std::string bytes, bool keep = true) {
  // Captures by value because the function outlives this call: the server keeps it and runs it on
  // its own thread.
  return [bytes, keep](int fd, const ScriptedServer::Request&) {
    Write(fd, bytes);
    return keep;
  };
}

// Bounds small enough for the cases to cross with short replies: 2000 bytes of header against
// 1024, a body of 1001 against 1000. The timeout is far longer than a local reply needs, so
// reaching it means something hangs.
HttpClient::Options SmallOptions() {
  HttpClient::Options options;
  options.timeout = std::chrono::seconds(10);
  options.max_head = 1024;
  options.max_body = 1000;
  return options;
}

// Works out the length from the body, so that cases about other things cannot get it wrong.
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The chunked case joins chunks of 5, 1 and A (10) bytes into the 16 of "hello 0123456789", which
// covers hexadecimal sizes and a chunk holding just a blank. The body of exactly 1000 bytes is the
// largest SmallOptions lets through.
TEST(HttpClientTest, ReadsEveryFormOfBody) {
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  } cases[] = {
      {"a Content-Length body", Ok("<Envelope/>"), 200, "<Envelope/>"},
      {"an empty body", Ok(""), 200, ""},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n",
       200, "hello 0123456789"},
      {"bare line ends, names in any case", "HTTP/1.1 503 Unavailable\ncontent-length: 4\n\ngone",
       503, "gone"},
      {"no length: the body ends with the connection",
       "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nall of it", 500, "all of it"},
      {"an interim reply before the real one", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("after"), 200,
       "after"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"a body at the cap", Ok(std::string(1000, 'x')), 200, std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    // Every reply is followed by the end of the connection, as the last
    // case needs; the others do not wait for it.
    ScriptedServer server(Always(c.reply, false));
    HttpClient client("127.0.0.1", server.port(), SmallOptions());
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    // The assertion ends the whole test at the first reply that fails, since there is no value to
    // look at then; the case's name in the message tells which one it was.
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.status().message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

TEST(HttpClientTest, RefusesWhatIsNoWellFormedReply) {
  // Complete but 2024 bytes long, so it is refused for its size although its empty line is there.
  // The case that never ends reaches the same bound without one.
  const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string reply;
    std::string reason;
  } cases[] = {
      {"no HTTP at all", "hello there\r\n\r\n", "(a malformed status line)"},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", "(a malformed status line)"},
      {"another protocol", "HTTP/2.0 200 OK\r\n\r\n", "(a malformed status line)"},
      {"a status too short", "HTTP/1.1 20\r\n\r\n", "(a malformed status line)"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n",
       "(a malformed header field)"},
      {"a field name with a blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       "(a malformed header field)"},
      {"a head over the bound", big_head, "(a head over 1024 bytes)"},
      {"a head that never ends", "HTTP/1.1 200 OK\r\n" + std::string(2000, 'a'),
       "(a head over 1024 bytes)"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1x",
       "(a malformed Content-Length)"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "(a malformed Content-Length)"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "(two different Content-Lengths)"},
      {"a length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "(both a Content-Length and chunked)"},
      {"a compressed body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "(an unsupported Transfer-Encoding)"},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "(a malformed chunk size)"},
      {"a chunk size past any length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "(a malformed chunk size)"},
      {"a chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "(a chunk longer than its size)"},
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
      {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n", "(an unexpected HTTP 101)"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", kClosed},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       kClosed},
      {"chunks without their end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", kClosed},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Len", kClosed},
      {"nothing", "", kClosed},
  };
  for (const auto& c : cases) {
    // The server closes after its answer. The replies cut short therefore fail with kClosed at
    // once instead of running into the timeout.
    ScriptedServer server(Always(c.reply, false));
    HttpClient client("127.0.0.1", server.port(), SmallOptions());
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    ASSERT_FALSE(reply.ok()) << c.name;
    // Searches for a part of the message, because Malformed puts its own words around the reason.
    EXPECT_NE(reply.status().message().find(c.reason), std::string::npos)
        << c.name << ": " << reply.status().message();
    // A reply that broke on a new connection is not asked for again.
    EXPECT_EQ(client.connections(), 1) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

// The three POSTs and the GET must share connection 0. Both counts are checked: the client's
// number of connects and the connection the server noted for each request.
TEST(HttpClientTest, OneConnectionCarriesEveryRequest) {
  ScriptedServer server(Always(Ok("<r/>")));
  HttpClient client("127.0.0.1", server.port(), SmallOptions());
  client.AddHeader("Authorization: Bearer s3cret");
  for (int i = 0; i < 3; ++i) {
    StatusOr<HttpReply> reply = client.Exchange("POST", "/soap", "<q/>", "text/xml");
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->body, "<r/>");
  }
  ASSERT_TRUE(client.Exchange("GET", "/v1/authorization", {}, {}).ok());
  EXPECT_EQ(client.connections(), 1);
  const std::vector<ScriptedServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Compares the whole text, which fixes the order of the fields: Host, the added field, then the
  // two content fields. The length 4 is that of "<q/>".
  EXPECT_EQ(requests[0].text,
            "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAuthorization: Bearer s3cret\r\nContent-Type: text/xml\r\n"
                "Content-Length: 4\r\n\r\n<q/>");
  // A request without a content type carries neither of the content fields and ends with the empty
  // line.
  EXPECT_EQ(requests[3].text,
            "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAuthorization: Bearer s3cret\r\n\r\n");
  for (const auto& r : requests) EXPECT_EQ(r.connection, 0);
}

// Each case sends one /first and two /again. In the first four no connection serves two replies,
// which gives 3 and 3. In the last, /first is answered on connection 0, then each /again is
// dropped once and answered on a new connection: 3 connections and 1 + 2 + 2 = 5 requests.
TEST(HttpClientTest, AConnectionTheServerClosedIsMadeAgain) {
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
       [](int fd, const ScriptedServer::Request& r) {
         if (r.text.find("/again") != std::string::npos) {
           // Counts the /again requests over all connections of this server, whose one thread runs
           // the answer; being thread_local, the count starts at 0 for another server's thread.
           // Even counts (0, 2) are dropped and odd ones (1, 3) answered, so each retry succeeds.
           static thread_local int seen = 0;
           if (seen++ % 2 == 0) return false;
         }
         Write(fd, Ok("ok"));
         return true;
       },
       3, 5},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    HttpClient client("127.0.0.1", server.port(), SmallOptions());
    for (const char* path : {"/first", "/again", "/again"}) {
      // For the server that closes after each reply, the client may notice before sending or only
      // when the request fails. Both ways give the same counts, because the server never reads a
      // request from the connection it has closed.
      StatusOr<HttpReply> reply = client.Exchange("GET", path, {}, {});
      ASSERT_TRUE(reply.ok()) << c.name << " " << path << ": " << reply.status().message();
      EXPECT_EQ(reply->body, "ok") << c.name;
    }
    EXPECT_EQ(client.connections(), c.connections) << c.name;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests)) << c.name;
  }
}

TEST(HttpClientTest, ARequestWhoseReplyHadBegunIsNotSentAgain) {
  // The second request is answered in part, then the connection closes.
  ScriptedServer server([](int fd, const ScriptedServer::Request& r) {
    if (r.text.find("/second") == std::string::npos) {
      Write(fd, Ok("ok"));
      return true;
    }
    // Promises 10 bytes and sends 3. The connection is a reused one, so what rules out the retry
    // is that part of the reply has arrived.
    Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    return false;
  });
  HttpClient client("127.0.0.1", server.port(), SmallOptions());
  ASSERT_TRUE(client.Exchange("GET", "/first", {}, {}).ok());
  StatusOr<HttpReply> reply = client.Exchange("GET", "/second", {}, {});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), kClosed);
  // Two requests and one connection together show that /second went out once: a retry would have
  // added one to each count.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(client.connections(), 1);
}

TEST(HttpClientTest, FailuresToReachTheServerAreNamed) {
  HttpClient::Options options = SmallOptions();
  // The silent server below is waited for in full, so this sets how long the test takes.
  options.timeout = std::chrono::seconds(1);
  {
    // A server that reads the request and never answers.
    ScriptedServer server([](int, const ScriptedServer::Request&) { return true; });
    HttpClient client("127.0.0.1", server.port(), options);
    StatusOr<HttpReply> reply = client.Exchange("POST", "/soap", "<q/>", "text/xml");
    ASSERT_FALSE(reply.ok());
    // Compared in full, since the text names both the configured limit and the step that ran out
    // of time. It also shows that the request had been sent by then.
    EXPECT_EQ(reply.status().message(), "timed out after 1 s waiting for the reply");
  }
  {
    // Nothing listens on a port that was just free.
    int port = 0;
    {
      // Leaving this block destroys the server and closes its listener, so the port was valid a
      // moment ago and now refuses connections.
      ScriptedServer gone(Always(""));
      port = gone.port();
    }
    HttpClient client("127.0.0.1", port, options);
    StatusOr<HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    ASSERT_FALSE(reply.ok());
    // The exact wording comes from the branch for ECONNREFUSED in Connect; other connect errors
    // are worded with strerror.
    EXPECT_EQ(reply.status().message(), "connection refused");
  }
}

}  // namespace
}  // namespace Host
}  // namespace QXR

// Copyright the qxr authors.
// The HTTP front in this process, with routes of the test's own over real
// sockets on 127.0.0.1: answers from other threads, streams, failing
// handlers, the gate before the body, 100-continue, the Host check, caps,
// every phase's deadline, pipelining and the drain.
#include "server/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/metrics.h"
#include "server/server_log.h"
#include "testing/loopback_socket.h"

namespace QXR {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Testing::Connect;
using Testing::SendAll;
using Testing::Socket;

// What came back on a connection.
struct Answer {
  // Zero also when the status in the head is not a number, since atoi then gives 0.
  int status = 0;  // 0: none (closed, or nothing within the bound)
  // Ends with the blank line, so a search for a whole field with its "\r\n" also finds the last
  // one.
  std::string head;
  // Without the chunk framing; shorter than announced when the connection ends or the bound passes
  // first.
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// Reads bytes into `in` until `done` says so, the connection ends or the
// bound passes; false on the last two.
template <class Done>
bool ReadUntil(int fd, std::string& in, Done done, milliseconds bound = milliseconds(10000)) {
  // Fixed once before the loop, so a peer that sends a byte now and then cannot stretch the bound.
  const Clock::time_point until = Clock::now() + bound;
  // The condition is tested before the socket is touched: with pipelined answers, an earlier recv
  // may already have left all that is needed in `in`.
  while (!done()) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    // A negative timeout would make poll wait without end, so a passed bound has to return here.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero is the peer's orderly close and a negative value an error such as a reset; what was
    // read before stays in `in`.
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// One answer from `in` (filled from `fd` as needed): a Content-Length
// body, a chunked one, or one to the connection's end.
Answer ReadAnswer(int fd, std::string& in, milliseconds bound = milliseconds(10000)) {
  Answer a;
  // `in` belongs to the caller and lives across calls: bytes past this answer are the start of the
  // next one on the same connection.
  if (!ReadUntil(
          fd, in, [&] { return in.find("\r\n\r\n") != std::string::npos; }, bound)) {
    a.closed = true;
    return a;
  }
  const std::size_t end = in.find("\r\n\r\n");
  a.head = in.substr(0, end + 4);
  in.erase(0, end + 4);
  // "HTTP/1.1 " is 9 characters, so the status digits start at offset 9.
  a.status = std::atoi(a.head.c_str() + 9);
  // An interim answer has no body, and the final one follows with a head of its own. Without this
  // return, the last branch below would read on until the connection ended.
  if (a.status == 100) return a;
  const std::size_t cl = a.head.find("Content-Length: ");
  if (cl != std::string::npos) {
    // 16 is the length of "Content-Length: "; strtoull stops at the "\r" after the digits.
    const std::size_t length = std::strtoull(a.head.c_str() + cl + 16, nullptr, 10);
    // The result is not looked at: on a short read the body is what came, and the tests see it by
    // its size or content.
    ReadUntil(
        fd, in, [&] { return in.size() >= length; }, bound);
    a.body = in.substr(0, length);
    in.erase(0, std::min(length, in.size()));
  } else if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    for (;;) {
      if (!ReadUntil(
              fd, in, [&] { return in.find("\r\n") != std::string::npos; }, bound))
        break;
      // The chunk size is hexadecimal: "2710\r\n" announces 10000 bytes.
      const std::size_t size = std::strtoull(in.c_str(), nullptr, 16);
      // Offset of the chunk's data. For "2710\r\n" it is 6, and the whole chunk takes 6 + 10000 +
      // 2 bytes, the last two being the "\r\n" after the data.
      const std::size_t line = in.find("\r\n") + 2;
      ReadUntil(
          fd, in, [&] { return in.size() >= line + size + 2; }, bound);
      a.body += in.substr(line, size);
      in.erase(0, line + size + 2);
      // The last chunk, "0\r\n\r\n", has size 0, so the erase above has already taken its closing
      // blank line and `in` starts at the next answer.
      if (size == 0) break;
    }
  } else {
    // With neither a length nor chunks, the end of the connection is the end of the body, so the
    // condition never holds and reading goes on until the close or the bound.
    ReadUntil(
        fd, in, [] { return false; }, bound);
    a.body = in;
    in.clear();
    a.closed = true;
  }
  if (a.head.find("Connection: close") != std::string::npos) {
    std::string rest;
    // A byte that arrives after an answer marked as the last leaves `closed` false. It goes into
    // `rest`, not `in`, so the caller does not see it.
    a.closed = !ReadUntil(
        fd, rest, [&] { return !rest.empty(); }, milliseconds(3000));
  }
  return a;
}

// Whether the server closes `fd` within `bound`, reading what it sends.
bool ClosedWithin(int fd, milliseconds bound) {
  std::string in;
  const Clock::time_point until = Clock::now() + bound;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const int left =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
    // At least 1 ms, because the bound may pass between the loop's test and this line, and a
    // negative timeout would wait without end. A poll that times out goes back to the clock.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A reset counts as closed just as an orderly end does.
    if (n <= 0) return true;
  }
  return false;
}

// `more` holds whole field lines, each with its "\r\n", because the blank line that ends the head
// is put straight after it.
std::string Get(const std::string& path, const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

// The length is taken from `body`, so the framing is right for any text: "300" gives
// Content-Length: 3. `more` follows the same rule as in Get.
std::string Post(const std::string& path, const std::string& body, const std::string& more = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         more + "\r\n" + body;
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A front with the test's routes, serving on a thread of its own until the
// fixture goes.
class QxrhubFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log's output is thrown away; the tests look at answers and metrics instead.
    log_fd_.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    log_ = std::make_unique<ServerLog>(log_fd_.get(), LogFormat::kText);
  }

  void TearDown() override {
    // Serving ends before the helpers are joined, and both happen while front_ still exists, as a
    // helper may hold a Responder until its last line. A std::thread destroyed while joinable
    // would end the process.
    StopServing();
    std::lock_guard<std::mutex> lock(helpers_mu_);
    for (std::thread& t : helpers_) t.join();
  }

  // The routes every test has, and those of `more`.
  void Serve(FrontConfig config, std::vector<Route> more = {}) {
    std::vector<Route> routes = {
        {"GET", "/now", Audience::kClients, Permission::kAnyone,
         [](Request& r, Responder responder) { responder.Send(Text(200, "now " + r.head.path)); }},
        // Answered from another thread after a while, as a worker does.
        {"POST", "/later", Audience::kClients, Permission::kQuery,
         [this](Request& r, Responder responder) {
           // The body is both the wait in milliseconds and the mark in the answer: "300" sleeps
           // 300 ms and gives "later 300", so a test can tell which request an answer belongs to.
           const int wait = std::atoi(r.body.c_str());
           // The captures are copies because the lambda runs on after the handler has returned,
           // when `r` may be gone.
           Later([responder, wait, body = r.body] {
             std::this_thread::sleep_for(milliseconds(wait));
             responder.Send(Text(200, "later " + body));
           });
         }},
        {"GET", "/admin", Audience::kAdmin, Permission::kAnyone,
         [](Request&, Responder responder) { responder.Send(Text(200, "admin")); }},
    };
    routes.insert(routes.end(), more.begin(), more.end());
    // Stands in for the token check: routes open to anyone pass with the default verdict, and the
    // others need exactly "Bearer good". A missing field and a wrong token get the same 401.
    Gate gate = [](const RequestHead& head, Permission need) {
      Verdict v;
      if (need == Permission::kAnyone) return v;
      const std::string* auth = head.Field("Authorization");
      if (auth == nullptr || *auth != "Bearer good") {
        v.status = 401;
        v.reason = "a valid token is needed";
        v.fields.emplace_back("WWW-Authenticate", "Bearer");
        return v;
      }
      v.token_name = "tester";
      return v;
    };
    // Set here whatever the test's config says. Port 0 lets the kernel pick a free one, so test
    // runs side by side do not collide; Bind returns the port it got.
    config.host = "127.0.0.1";
    config.port = 0;
    front_ = std::make_unique<HttpFront>(config, routes, gate, metrics_, *log_, nullptr);
    StatusOr<int> port = front_->Bind();
    // A failed ASSERT leaves this function but not the test that called it.
    ASSERT_TRUE(port.ok()) << port.status().message();
    port_ = *port;
    // served_ is written on this thread, so it may be read only after serving_ is joined.
    serving_ = std::thread([this] { served_ = front_->Serve(); });
  }

  // Runs `f` on a thread of the test's, joined at the end.
  template <class F>
  void Later(F f) {
    // Handlers call this from the front's threads, so the vector needs the lock.
    std::lock_guard<std::mutex> lock(helpers_mu_);
    helpers_.emplace_back(std::move(f));
  }

  // Can be called again: once serving_ is joined it returns at once, so TearDown does no harm
  // after a test that stopped the front itself. Stop is repeated until it returns true, and then
  // the thread is joined.
  void StopServing() {
    if (!serving_.joinable()) return;
    while (!front_->Stop()) std::this_thread::sleep_for(milliseconds(1));
    serving_.join();
  }

  // One request on a connection of its own.
  Answer Ask(const std::string& bytes, const std::string& token = "Bearer good") {
    Socket fd = Connect(port_);
    std::string request = bytes;
    if (!token.empty()) {
      // The field goes right after the request line. An empty token sends no Authorization at all,
      // which is how the tests ask as a stranger.
      request.insert(request.find("\r\n") + 2, "Authorization: " + token + "\r\n");
    }
    SendAll(fd.get(), request);
    std::string in;
    return ReadAnswer(fd.get(), in);
  }

  // Members go in reverse order, so the front goes before the metrics and the log it was given,
  // and the log before its descriptor.
  Socket log_fd_;
  std::unique_ptr<ServerLog> log_;
  Metrics metrics_;
  std::unique_ptr<HttpFront> front_;
  std::thread serving_;
  Status served_ = Status::Ok();
  // The port Ask connects to; a test may point it at another listener.
  int port_ = 0;
  std::mutex helpers_mu_;
  std::vector<std::thread> helpers_;
};

// Limits small enough for a test to reach: deadlines of a few seconds, and a body cap of 4096 that
// a declared 4000 passes and 5000 does not. Tests change the field they are about.
FrontConfig Quick() {
  FrontConfig c;
  c.io_threads = 2;
  c.header_timeout = milliseconds(2000);
  c.read_timeout = milliseconds(2000);
  c.write_timeout = milliseconds(2000);
  c.idle_timeout = milliseconds(2000);
  c.drain_timeout = milliseconds(3000);
  c.max_connections = 100;
  c.max_per_address = 100;
  c.max_body = 4096;
  return c;
}

TEST_F(QxrhubFrontTest, AnswersFromOtherThreadsComeInTheOrderAsked) {
  Serve(Quick());
  Socket fd = Connect(port_);
  // Three pipelined requests, the first answered last by its thread.
  std::string requests;
  // The helpers finish in the order 0, 100, 300, but the answers must come as asked: 300, 0, 100,
  // and then /now, which its handler answers at once.
  for (const char* wait : {"300", "0", "100"}) {
    requests += Post("/later", wait, "Authorization: Bearer good\r\n");
  }
  requests += Get("/now");
  ASSERT_TRUE(SendAll(fd.get(), requests));
  // One buffer for all the answers on this connection, as one recv may bring several of them.
  std::string in;
  for (const char* want : {"later 300", "later 0", "later 100", "now /now"}) {
    const Answer a = ReadAnswer(fd.get(), in);
    EXPECT_EQ(a.status, 200) << want << "\n" << a.head;
    EXPECT_EQ(a.body, want);
    EXPECT_NE(a.head.find("X-Request-Id: "), std::string::npos) << a.head;
  }
  // The connection is kept, and the id the client gives is echoed.
  ASSERT_TRUE(SendAll(fd.get(), Get("/now", "X-Request-Id: my-id.42\r\n")));
  const Answer a = ReadAnswer(fd.get(), in);
  EXPECT_NE(a.head.find("X-Request-Id: my-id.42\r\n"), std::string::npos) << a.head;
  // A space and a quote make this id unfit to echo; the check is that no part of it comes back in
  // the head.
  ASSERT_TRUE(SendAll(fd.get(), Get("/now", "X-Request-Id: bad id\"\r\n")));
  const Answer b = ReadAnswer(fd.get(), in);
  EXPECT_EQ(b.head.find("bad id"), std::string::npos) << "made anew: " << b.head;
}

TEST_F(QxrhubFrontTest, StreamsWithALengthChunkedAndToTheEnd) {
  std::vector<Route> routes = {
      {"GET", "/stream", Audience::kClients, Permission::kAnyone,
       [this](Request& r, Responder responder) {
         // The query is in `target` but not in `path`, so "/stream?sized" and "/stream" reach the
         // same route and differ only here.
         const bool sized = r.head.target.find("sized") != std::string::npos;
         Later([responder, sized] {
           // 30000 is the three writes of 10000 below. Without a length the front frames the body
           // itself: in chunks for HTTP/1.1, by closing for HTTP/1.0.
           std::shared_ptr<ReplyStream> s = responder.Stream(
               200, "text/plain", sized ? std::optional<std::uint64_t>(30000) : std::nullopt);
           for (int i = 0; i < 3; ++i) {
             // Set by the callback, perhaps on another thread, hence atomic. The callback holds a
             // reference to it, so the wait below must end before this turn of the loop does.
             std::atomic<bool> room{false};
             s->WhenPendingAtMost(0, [&room] { room = true; });
             while (!room) std::this_thread::sleep_for(milliseconds(1));
             EXPECT_TRUE(s->Write(std::string(10000, static_cast<char>('a' + i))));
           }
           s->Finish();
         });
       }},
      {"GET", "/cut", Audience::kClients, Permission::kAnyone,
       [this](Request&, Responder responder) {
         Later([responder] {
           // Announces 100 bytes and writes 9.
           std::shared_ptr<ReplyStream> s = responder.Stream(200, "text/plain", 100);
           s->Write("only part");
           s->Finish();  // fewer bytes than it said
         });
       }},
  };
  Serve(Quick(), routes);
  const std::string want =
      std::string(10000, 'a') + std::string(10000, 'b') + std::string(10000, 'c');
  Socket fd = Connect(port_);
  std::string in;
  // Pipelined on purpose: a byte too many or too few in either stream would spoil the head of the
  // answer after it.
  ASSERT_TRUE(SendAll(fd.get(), Get("/stream?sized") + Get("/stream") + Get("/now")));
  const Answer sized = ReadAnswer(fd.get(), in);
  EXPECT_NE(sized.head.find("Content-Length: 30000\r\n"), std::string::npos) << sized.head;
  EXPECT_EQ(sized.body, want);
  const Answer chunked = ReadAnswer(fd.get(), in);
  EXPECT_NE(chunked.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked.head;
  EXPECT_EQ(chunked.body, want);
  EXPECT_EQ(ReadAnswer(fd.get(), in).body, "now /now");
  // HTTP/1.0 has no chunks: the body ends with the connection.
  Socket old = Connect(port_);
  // Keep-alive is asked for but cannot be granted, since the close is what ends the body. The Host
  // field may be missing because the reader demands it only from HTTP/1.1 on.
  ASSERT_TRUE(SendAll(old.get(), "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string old_in;
  const Answer plain = ReadAnswer(old.get(), old_in);
  EXPECT_EQ(plain.body, want);
  EXPECT_TRUE(plain.closed);
  // A stream shorter than it said is cut: the client never takes it whole.
  Socket cut = Connect(port_);
  ASSERT_TRUE(SendAll(cut.get(), Get("/cut")));
  std::string cut_in;
  const Answer c = ReadAnswer(cut.get(), cut_in, milliseconds(3000));
  EXPECT_LT(c.body.size(), 100u);
}

TEST_F(QxrhubFrontTest, AFailingHandlerIsA500AndTheServerGoesOn) {
  // Three ways to fail: an ordinary exception, a failed allocation, and a Responder dropped
  // without an answer. The client must get a 500 for each rather than wait.
  std::vector<Route> routes = {
      {"GET", "/throws", Audience::kClients, Permission::kAnyone,
       [](Request&, Responder) { throw std::runtime_error("no"); }},
      {"GET", "/bad-alloc", Audience::kClients, Permission::kAnyone,
       [](Request&, Responder) { throw std::bad_alloc(); }},
      {"GET", "/forgets", Audience::kClients, Permission::kAnyone, [](Request&, Responder) {}},
  };
  Serve(Quick(), routes);
  for (const char* path : {"/throws", "/bad-alloc", "/forgets"}) {
    const Answer a = Ask(Get(path), "");
    EXPECT_EQ(a.status, 500) << path << "\n" << a.head;
  }
  // Asked after all the failures, to show that the front still serves.
  EXPECT_EQ(Ask(Get("/now"), "").body, "now /now");
}

TEST_F(QxrhubFrontTest, TheGateDecidesBeforeTheBodyIsRead) {
  Serve(Quick());
  // A head that announces a body and waits for 100 Continue: refused at
  // once without it, nothing of the body read.
  Socket fd = Connect(port_);
  // 4000 is under the cap of 4096, so the refusal comes from the gate and not from the size.
  ASSERT_TRUE(SendAll(fd.get(),
                      "POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: 4000\r\nExpect: 100-continue\r\n\r\n"));
  std::string in;
  const Answer refused = ReadAnswer(fd.get(), in);
  EXPECT_EQ(refused.status, 401) << refused.head;
  EXPECT_NE(refused.head.find("WWW-Authenticate: Bearer\r\n"), std::string::npos);
  // The connection cannot be kept: the server would not know whether the next bytes are the
  // announced body or a new request.
  EXPECT_TRUE(refused.closed);
  // With the token, the server says 100 Continue and then answers.
  Socket ok = Connect(port_);
  ASSERT_TRUE(SendAll(ok.get(),
                      "POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Authorization: Bearer good\r\nContent-Length: 2\r\n"
                      "Expect: 100-continue\r\n\r\n"));
  std::string ok_in;
  const Answer go_on = ReadAnswer(ok.get(), ok_in);
  EXPECT_EQ(go_on.status, 100) << go_on.head;
  // These two bytes are the whole declared body, and also the 10 ms wait.
  ASSERT_TRUE(SendAll(ok.get(), "10"));
  EXPECT_EQ(ReadAnswer(ok.get(), ok_in).body, "later 10");
  // Too large a declared body: 413 before any of it, also with 100-continue.
  EXPECT_EQ(Ask("POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n"
                "Expect: 100-continue\r\n\r\n")
                .status,
            413);
  // A coding of the body: 415, nothing inflated.
  EXPECT_EQ(Ask(Post("/later", "1", "Content-Encoding: br\r\n")).status, 415);
  // An unknown path is a 404; the next line asks for a known path with a method it does not have,
  // which is a 405.
  EXPECT_EQ(Ask(Get("/nowhere")).status, 404);
  EXPECT_EQ(Ask(Post("/now", "x")).status, 405);
}

TEST_F(QxrhubFrontTest, WithoutTokensOnlyLoopbackHostsAndNoPagesAreServed) {
  FrontConfig c = Quick();
  c.check_host = true;
  c.server_names = {"hub.example"};
  Serve(c);
  // The name must match as a whole, in any case: "127.0.0.1.evil.example" starts like a loopback
  // address and is still refused. The port in the field is not compared with the one listened on.
  // A foreign or null Origin is a 403 even with a good Host.
  const struct {
    const char* host;
    const char* more;
    int status;
  } cases[] = {
      {"127.0.0.1", "", 200},
      {"127.0.0.1:7557", "", 200},
      {"localhost:7557", "", 200},
      {"[::1]:7557", "", 200},
      {"HUB.example:80", "", 200},
      {"evil.example", "", 421},
      {"127.0.0.1.evil.example", "", 421},
      {"127.0.0.1", "Origin: http://evil.example\r\n", 403},
      {"127.0.0.1", "Origin: null\r\n", 403},
  };
  for (const auto& k : cases) {
    const Answer a =
        Ask(std::string("GET /now HTTP/1.1\r\nHost: ") + k.host + "\r\n" + k.more + "\r\n", "");
    EXPECT_EQ(a.status, k.status) << k.host << " " << k.more;
  }
}

TEST_F(QxrhubFrontTest, PastTheCapsConnectionsAreRefusedAtOnce) {
  FrontConfig c = Quick();
  // One more than the cap per address, so the third connection can only be refused for its
  // address; the metric below checks that reason.
  c.max_connections = 3;
  c.max_per_address = 2;
  Serve(c);
  std::vector<Socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect(port_));
    std::string in;
    SendAll(held.back().get(), Get("/now"));
    // Waiting for the answer makes sure that this connection is counted before the next one comes.
    EXPECT_EQ(ReadAnswer(held.back().get(), in).status, 200);
  }
  // A third from the same address: 503 at once.
  Socket third = Connect(port_);
  std::string in;
  // Nothing was sent on this connection: the 503 comes without a request.
  const Answer a = ReadAnswer(third.get(), in, milliseconds(3000));
  EXPECT_EQ(a.status, 503) << a.head;
  EXPECT_TRUE(a.closed);
  held.clear();  // room again
  // The front learns of the closed sockets on its own threads, so it gets a moment to free their
  // places.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Ask(Get("/now"), "").status, 200);
  // The newline after the 1 makes the count exact; 10 or 12 would not match.
  EXPECT_NE(metrics_.Text().find("qxrhub_connections_refused_total{reason=\"per_address\"} 1\n"),
            std::string::npos)
      << metrics_.Text();
}

TEST_F(QxrhubFrontTest, EachPhaseHasItsDeadline) {
  FrontConfig c = Quick();
  // Shorter than the other deadlines, so that a silent connection is seen to end by the idle one.
  c.idle_timeout = milliseconds(300);
  c.header_timeout = milliseconds(600);
  c.read_timeout = milliseconds(600);
  c.write_timeout = milliseconds(600);
  std::vector<Route> routes = {
      {"GET", "/big", Audience::kClients, Permission::kAnyone,
       [](Request&, Responder responder) {
         // 64 MiB, far more than the socket buffers hold, so the write has to stall when the
         // client does not read.
         responder.Send(Text(200, std::string(64 << 20, 'x')));
       }},
  };
  Serve(c, routes);
  // Silent: closed at the idle deadline.
  Socket silent = Connect(port_);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(ClosedWithin(silent.get(), milliseconds(5000)));
  const double silent_s = std::chrono::duration<double>(Clock::now() - start).count();
  // A little under the 300 ms, to allow for timer slack, but enough to show that the close was not
  // immediate.
  EXPECT_GE(silent_s, 0.2);
  // A head that trickles a byte every 50 ms: closed at its deadline, which
  // the trickle does not push back.
  Socket trickle = Connect(port_);
  // Has no closing blank line. It is 239 bytes, so at 50 ms a byte it would take about 12 s, well
  // past the 600 ms for a head.
  const std::string head = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(200, 'a');
  const Clock::time_point trickle_start = Clock::now();
  bool closed = false;
  for (char ch : head) {
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The close may show a byte or two late, as the reset has to
    // arrive first.
    if (send(trickle.get(), &ch, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
    if (Clock::now() - trickle_start > milliseconds(5000)) break;
  }
  const double trickle_s = std::chrono::duration<double>(Clock::now() - trickle_start).count();
  EXPECT_TRUE(closed || ClosedWithin(trickle.get(), milliseconds(100)));
  EXPECT_LT(trickle_s, 4.0);
  // A body that never comes whole.
  Socket body = Connect(port_);
  // Sends 4 of the 100 bytes. The token is needed, or the gate would refuse at the head and the
  // body's deadline would not come into play.
  SendAll(body.get(),
          "POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer good"
          "\r\nContent-Length: 100\r\n\r\nsome");
  EXPECT_TRUE(ClosedWithin(body.get(), milliseconds(5000)));
  // An answer the client does not take.
  Socket reader = Connect(port_);
  int small = 4096;
  // A small receive buffer fills at once, so the server's write stops early.
  setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendAll(reader.get(), Get("/big"));
  // Longer than the write deadline of 600 ms, with nothing read meanwhile, so the timeout is
  // counted before the metrics are taken.
  std::this_thread::sleep_for(milliseconds(1500));
  const std::string text = metrics_.Text();
  std::printf("silent closed after %.3f s, trickle after %.3f s\n", silent_s, trickle_s);
  for (const char* phase : {"idle", "head", "body", "write"}) {
    const std::string line =
        std::string("qxrhub_connections_timed_out_total{phase=\"") + phase + "\"} ";
    const std::size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    // The count follows the line's prefix directly. At least 1, not exactly 1, so that a further
    // timeout in the same phase does no harm.
    EXPECT_GE(std::atoi(text.c_str() + at + line.size()), 1) << phase << "\n" << text;
  }
}

TEST_F(QxrhubFrontTest, TheAdminRoutesAreServedOnTheirOwnListener) {
  FrontConfig c = Quick();
  c.admin_host = "127.0.0.1";
  // Also picked by the kernel, and read back with admin_port() once Serve has bound it.
  c.admin_port = 0;
  Serve(c);
  const int clients = port_;
  const int admin = front_->admin_port();
  ASSERT_GT(admin, 0);
  // With a listener of their own, admin routes are unknown on the clients' port, and client routes
  // are unknown on the admin port below.
  EXPECT_EQ(Ask(Get("/admin"), "").status, 404);
  EXPECT_EQ(Ask(Get("/now"), "").status, 200);
  // Ask connects to port_, so this points it at the admin listener until it is set back at the
  // end.
  port_ = admin;
  EXPECT_EQ(Ask(Get("/admin"), "").body, "admin");
  EXPECT_EQ(Ask(Get("/now"), "").status, 404);
  port_ = clients;
}

TEST_F(QxrhubFrontTest, StoppingAnswersWhatCameWholeAndClosesTheRest) {
  Serve(Quick());
  Socket busy = Connect(port_);
  // Three connections in different states for the stop: one with a whole request still being
  // worked on, one kept open after its answer, and one with half a head.
  SendAll(busy.get(), Post("/later", "500", "Authorization: Bearer good\r\n"));
  Socket idle = Connect(port_);
  SendAll(idle.get(), Get("/now"));
  std::string idle_in;
  EXPECT_EQ(ReadAnswer(idle.get(), idle_in).status, 200);
  Socket half = Connect(port_);
  SendAll(half.get(), "GET /now HTTP/1.1\r\nHost: 12");
  // Lets the front read the busy request and the half head, so that the stop finds them in those
  // states.
  std::this_thread::sleep_for(milliseconds(100));
  const Clock::time_point start = Clock::now();
  // StopServing returns only when the drain is over, so it runs beside this thread, which watches
  // the connections close meanwhile.
  std::thread stopper([this] { StopServing(); });
  EXPECT_TRUE(ClosedWithin(idle.get(), milliseconds(2000)));
  EXPECT_TRUE(ClosedWithin(half.get(), milliseconds(2000)));
  std::string in;
  const Answer a = ReadAnswer(busy.get(), in);
  EXPECT_EQ(a.body, "later 500");
  // Tells the client that this connection takes no further request.
  EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos) << a.head;
  stopper.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("the drain took %.3f s\n", took);
  EXPECT_LT(took, 3.0);
  // May be read now: the stopper has joined the serving thread that wrote it.
  EXPECT_TRUE(served_.ok());
  // No one is served any more.
  EXPECT_FALSE(Connect(port_).get() >= 0 && Ask(Get("/now"), "").status == 200);
}

TEST_F(QxrhubFrontTest, TheDrainEndsAtItsDeadlineWhateverClientsDo) {
  FrontConfig c = Quick();
  c.drain_timeout = milliseconds(500);
  // Far beyond the drain deadline of 500 ms, so the write deadline cannot be what frees the stuck
  // connection.
  c.write_timeout = milliseconds(60000);
  std::vector<Route> routes = {
      {"GET", "/big", Audience::kClients, Permission::kAnyone,
       [](Request&, Responder responder) {
         responder.Send(Text(200, std::string(64 << 20, 'x')));
       }},
  };
  Serve(c, routes);
  Socket stuck = Connect(port_);
  int small = 4096;
  setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendAll(stuck.get(), Get("/big"));
  // Time for the large answer to start and stall before the stop.
  std::this_thread::sleep_for(milliseconds(200));
  const Clock::time_point start = Clock::now();
  StopServing();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("a client that does not read held the drain for %.3f s (deadline 0.5 s)\n", took);
  // Well above the 0.5 s deadline for slow machines, and far below the 60 s that the write
  // deadline would take.
  EXPECT_LT(took, 3.0);
}

}  // namespace
}  // namespace Server
}  // namespace QXR

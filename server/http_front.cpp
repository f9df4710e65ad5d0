// Copyright the qxr authors.
// The HTTP front over Boost.Asio; see http_front.h. Each loop is an
// io_context run by one thread, and each connection lives on one loop for
// its whole life, so that a connection's own state needs no lock: only the
// answers of handlers come from other threads, posted to the loop. The
// acceptors live on the first loop and hand each new connection to the
// next loop in turn.
#include "server/http_front.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "hub/loopback.h"
#include "server/metrics.h"
#include "server/mutex.h"
#include "server/server_log.h"
#include "server/tls.h"

namespace QXR {
namespace Server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();
// A connection's read buffer: made when a request comes, grown as far as a
// head and a chunk's framing need, given back when the connection idles.
constexpr std::size_t kFirstBuffer = 4096;
constexpr std::size_t kMostBuffer = 2 * kMaxHeadBytes + 4096;
// After a refusal: how long, and how much, is read and thrown away before
// the connection is closed, so that the refusal reaches the client.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
// How long the acceptor pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// A notice of refused connections at most this often.
constexpr auto kNoFileNoticeEvery = std::chrono::seconds(10);
constexpr std::size_t kMostRequestId = 128;
// How long a loop that ran handlers looks for more before it sleeps.
constexpr auto kLoopSpin = std::chrono::microseconds(100);

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kTooMany[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 36\r\nConnection: close\r\n\r\nthe server has too many connections\n";

std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool IsRequestIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-' || c == '+' || c == '/' || c == '=';
}

// The host name of a Host field: "[::1]:80" -> "::1", "hub:7557" -> "hub".
std::string HostName(std::string_view field) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  if (!field.empty() && field.front() == '[') {
    const std::size_t close = field.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(field.substr(1, close - 1));
  }
  std::string name(field.substr(0, field.find(':')));
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}

// Appends an answer's head: the status line, the body's framing, the
// request id, what becomes of the connection, and `fields`.
void AppendHead(std::string& h, int status, std::string_view content_type,
                std::optional<std::uint64_t> length, const Fields& fields, bool chunked,
                bool keep_alive, int version, std::string_view request_id) {
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  const auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  if (!content_type.empty()) {
    h += "Content-Type: ";
    h += content_type;
    h += "\r\n";
  }
  if (length) {
    h += "Content-Length: ";
    h += std::to_string(*length);
    h += "\r\n";
  } else if (chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  }
  h += "X-Request-Id: ";
  h += request_id.empty() ? "-" : request_id;
  h += "\r\n";
  if (!keep_alive) {
    h += "Connection: close\r\n";
  } else if (version < 11) {
    h += "Connection: keep-alive\r\n";
  }
  for (const auto& [name, value] : fields) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  h += "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// What crosses threads: the answer to a request, and a streamed body.

class SessionBase;
// An event loop: an io_context and the one thread that runs it.
struct Loop {
  // The parsers of this loop's connections, between their requests; before
  // the context, so that connections the context lets go of at its end
  // find it.
  RequestReader::Pool parsers;
  asio::io_context context{1};  // run by one thread
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  // The connections on this loop; touched only by its thread.
  std::unordered_set<SessionBase*> sessions;

  // Work from other threads (the handlers' answers), taken by the loop in
  // batches between its handlers: a worker's answer costs a lock, and a
  // wake-up only when the loop sleeps.
  void Send(std::function<void()> work_item) {
    {
      MutexLock lock(inbox_mu);
      inbox.push_back(std::move(work_item));
      has_mail.store(true);
    }
    if (sleeping.exchange(false)) asio::post(context, [] {});
  }
  // On the loop: runs what was sent; answers how many.
  // What a failing item leaves is taken first the next time, none twice.
  std::size_t TakeMail() {
    if (taken == taking.size()) {
      if (!has_mail.load()) return 0;
      taking.clear();
      taken = 0;
      MutexLock lock(inbox_mu);
      taking.swap(inbox);
      has_mail.store(false);
    }
    std::size_t count = 0;
    while (taken < taking.size()) {
      std::function<void()> item = std::move(taking[taken++]);
      ++count;
      item();
    }
    return count;
  }

  Mutex inbox_mu;
  std::vector<std::function<void()>> inbox QXR_GUARDED_BY(inbox_mu);
  std::vector<std::function<void()>> taking;  // the loop's own
  std::size_t taken = 0;                      // of `taking`, run or running
  std::atomic<bool> has_mail{false};
  std::atomic<bool> sleeping{false};
};

// A streamed body between its producer (any thread) and its connection.
class StreamState final : public ReplyStream {
 public:
  explicit StreamState(std::shared_ptr<SessionBase> session);
  bool Write(std::string data) override;
  void Finish() override { End(false); }
  void Abort() override { End(true); }
  std::size_t pending() const override { return pending_bytes_.load(); }
  void WhenPendingAtMost(std::size_t bytes, std::function<void()> ready) override;
  void Audit(RunAudit run) override {
    MutexLock lock(mu_);
    audit_ = std::make_shared<const RunAudit>(std::move(run));
  }
  std::shared_ptr<const RunAudit> audit() const {
    MutexLock lock(mu_);
    return audit_;
  }

  // The connection's side, on its loop.
  struct Taken {
    std::string data;
    bool finished = false;
    bool aborted = false;
  };
  Taken Take();
  void Written(std::size_t bytes);
  void Gone();

 private:
  void End(bool aborted);
  void Kick() QXR_REQUIRES(mu_);
  void PostReady(std::function<void()> ready);

  std::shared_ptr<SessionBase> session_;
  mutable Mutex mu_;
  std::string data_ QXR_GUARDED_BY(mu_);
  bool finished_ QXR_GUARDED_BY(mu_) = false;
  bool aborted_ QXR_GUARDED_BY(mu_) = false;
  bool gone_ QXR_GUARDED_BY(mu_) = false;
  bool kicked_ QXR_GUARDED_BY(mu_) = false;
  std::shared_ptr<const RunAudit> audit_ QXR_GUARDED_BY(mu_);
  std::function<void()> waiter_ QXR_GUARDED_BY(mu_);
  std::size_t waiter_at_ QXR_GUARDED_BY(mu_) = 0;
  std::atomic<std::size_t> pending_bytes_{0};
};

// A connection as the rest of the front sees it.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  explicit SessionBase(Loop& loop) : loop_(loop) {}
  virtual ~SessionBase() = default;
  SessionBase(const SessionBase&) = delete;
  SessionBase& operator=(const SessionBase&) = delete;
  Loop& loop() { return loop_; }
  // On the loop: the answer to request `sequence`, or the start of its
  // stream; one that comes too late (the connection closed) is dropped.
  virtual void Deliver(std::uint64_t sequence, Response response) = 0;
  // From the thread that answers: writes the answer to the connection
  // itself where it can (plain http), so that the client has it without
  // waiting for the loop, which then only finishes the request. False when
  // the answer must go through the loop (TLS, whose state the loop owns).
  virtual bool SendFrom(std::uint64_t sequence, Response& response) = 0;
  virtual void BeginStream(std::uint64_t sequence, int status, std::string content_type,
                           std::optional<std::uint64_t> length, Fields fields, std::string fault,
                           std::shared_ptr<StreamState> stream) = 0;
  virtual void StreamMore() = 0;
  virtual void Drain() = 0;
  virtual void ForceClose() = 0;

 private:
  Loop& loop_;
};

class Exchange {
 public:
  Exchange(std::shared_ptr<SessionBase> session, std::uint64_t sequence, std::string request_id)
      : session_(std::move(session)), sequence_(sequence), request_id_(std::move(request_id)) {}
  ~Exchange() {
    if (answered_.exchange(true)) return;
    Response r;
    r.status = 500;
    r.body = "the server gave this request no answer\n";
    Post(std::move(r));
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void Send(Response response) {
    if (answered_.exchange(true)) return;
    if (!session_->SendFrom(sequence_, response)) Post(std::move(response));
  }
  std::shared_ptr<ReplyStream> Stream(int status, std::string content_type,
                                      std::optional<std::uint64_t> length, Fields fields,
                                      std::string fault) {
    auto stream = std::make_shared<StreamState>(session_);
    if (answered_.exchange(true)) {
      stream->Gone();
      return stream;
    }
    session_->loop().Send([s = session_, seq = sequence_, status, type = std::move(content_type),
                           length, fields = std::move(fields), fault = std::move(fault),
                           stream]() mutable {
      s->BeginStream(seq, status, std::move(type), length, std::move(fields), std::move(fault),
                     std::move(stream));
    });
    return stream;
  }
  const std::string& request_id() const { return request_id_; }

 private:
  void Post(Response response) {
    session_->loop().Send([s = session_, seq = sequence_, r = std::move(response)]() mutable {
      s->Deliver(seq, std::move(r));
    });
  }

  std::shared_ptr<SessionBase> session_;
  const std::uint64_t sequence_;
  const std::string request_id_;
  std::atomic<bool> answered_{false};
};

void Responder::Send(Response response) const { exchange_->Send(std::move(response)); }

std::shared_ptr<ReplyStream> Responder::Stream(int status, std::string content_type,
                                               std::optional<std::uint64_t> length, Fields fields,
                                               std::string fault) const {
  return exchange_->Stream(status, std::move(content_type), length, std::move(fields),
                           std::move(fault));
}

const std::string& Responder::request_id() const { return exchange_->request_id(); }

StreamState::StreamState(std::shared_ptr<SessionBase> session) : session_(std::move(session)) {}

void StreamState::Kick() {
  if (kicked_ || gone_) return;
  kicked_ = true;
  session_->loop().Send([s = session_] { s->StreamMore(); });
}

bool StreamState::Write(std::string data) {
  MutexLock lock(mu_);
  if (gone_) return false;
  if (finished_ || aborted_) return false;
  pending_bytes_.fetch_add(data.size());
  data_ += data;
  Kick();
  return true;
}

void StreamState::End(bool aborted) {
  MutexLock lock(mu_);
  if (finished_ || aborted_) return;
  (aborted ? aborted_ : finished_) = true;
  Kick();
}

void StreamState::PostReady(std::function<void()> ready) {
  session_->loop().Send(std::move(ready));
}

void StreamState::WhenPendingAtMost(std::size_t bytes, std::function<void()> ready) {
  {
    MutexLock lock(mu_);
    if (!gone_ && pending_bytes_.load() > bytes) {
      waiter_ = std::move(ready);
      waiter_at_ = bytes;
      return;
    }
  }
  PostReady(std::move(ready));
}

StreamState::Taken StreamState::Take() {
  MutexLock lock(mu_);
  Taken taken;
  taken.data.swap(data_);
  taken.finished = finished_;
  taken.aborted = aborted_;
  kicked_ = false;
  return taken;
}

void StreamState::Written(std::size_t bytes) {
  std::function<void()> ready;
  {
    MutexLock lock(mu_);
    pending_bytes_.fetch_sub(bytes);
    if (waiter_ && pending_bytes_.load() <= waiter_at_) ready = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (ready) ready();
}

void StreamState::Gone() {
  std::function<void()> ready;
  {
    MutexLock lock(mu_);
    gone_ = true;
    ready = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (ready) PostReady(std::move(ready));
}

// ---------------------------------------------------------------------------
// The front's shared state.

struct Listener {
  explicit Listener(asio::io_context& context, bool is_admin)
      : acceptor(context), retry(context), admin(is_admin) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  const bool admin;
};

struct FrontCore {
  FrontCore(FrontConfig c, std::vector<Route> r, Gate g, Metrics& m, ServerLog& l,
            std::shared_ptr<TlsIdentity> t);
  ~FrontCore();

  Loop& NextLoop() { return *loops[next_loop++ % loops.size()]; }
  void Accept(Listener& listener);
  void OnAccept(Listener& listener, Loop& loop, const error_code& ec, tcp::socket socket);
  void AcceptAgain(Listener& listener);
  void AcceptFailed(Listener& listener, const error_code& ec);
  void StartSession(Loop& loop, tcp::socket socket, std::string peer, bool admin);
  void ConnectionClosed(const std::string& peer);
  void RunLoop(Loop& loop);
  std::shared_ptr<TlsIdentity> CurrentTls() {
    MutexLock lock(tls_mu);
    return tls;
  }
  // The route for a request, or null with the status that refuses it.
  const Route* Find(const RequestHead& head, bool admin, int* status, std::string* allow) const;
  bool HostAllowed(const std::string& field) const;
  std::string NewRequestId();
  bool stopping() const { return stopping_flag.load(std::memory_order_relaxed); }

  const FrontConfig config;
  const std::vector<Route> routes;
  const Gate gate;
  Metrics& metrics;
  ServerLog& log;
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop = 0;  // the first loop's
  std::vector<std::unique_ptr<Listener>> listeners;
  int port = 0;
  int admin_port = -1;
  int spare_fd = -1;  // given up to refuse a connection when descriptors run out
  Clock::time_point no_file_said{};

  Mutex tls_mu;
  std::shared_ptr<TlsIdentity> tls QXR_GUARDED_BY(tls_mu);
  const bool use_tls;

  Mutex address_mu;
  std::unordered_map<std::string, std::size_t> per_address QXR_GUARDED_BY(address_mu);
  std::atomic<std::size_t> open_count{0};

  Mutex stop_mu;
  CondVar stop_cv;
  bool serving QXR_GUARDED_BY(stop_mu) = false;
  bool stop_asked QXR_GUARDED_BY(stop_mu) = false;
  std::atomic<bool> stopping_flag{false};

  std::uint32_t id_prefix = 0;
};

// ---------------------------------------------------------------------------
// One connection.

template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(FrontCore& front, Loop& loop, Stream stream, std::string peer, bool admin,
          std::shared_ptr<TlsIdentity> tls)
      : SessionBase(loop),
        front_(front),
        loop_(loop),
        stream_(std::move(stream)),
        timer_(loop.context),
        peer_(std::move(peer)),
        admin_(admin),
        tls_(std::move(tls)),
        reader_(front.config.max_body, &loop.parsers) {}

  // A connection whose handlers ended in an exception that reached its loop
  // goes without Close: its count and its entry go with it all the same.
  ~Session() override {
    if (!registered_ || state_ == State::kClosed) return;
    loop_.sessions.erase(this);
    front_.ConnectionClosed(peer_);
  }

  void Start() {
    loop_.sessions.insert(this);
    registered_ = true;
    started_ = Clock::now();
    Guarded([&] {
      if constexpr (kTls) {
        state_ = State::kHandshake;
        SetDeadline(started_ + front_.config.header_timeout);
        stream_.async_handshake(ssl::stream_base::server,
                                [self = Self()](const error_code& ec) { self->OnHandshake(ec); });
      } else {
        EnterIdle(started_ + std::min(front_.config.idle_timeout, front_.config.header_timeout));
      }
    });
  }

  void Deliver(std::uint64_t sequence, Response response) override {
    if (sequence != sequence_ || state_ != State::kHandling) return;
    if (!answer_open_.exchange(false)) return;  // answered already
    Guarded([&] { Answer(std::move(response), false); });
  }

  // Another thread may write to the socket while the request is away: the
  // loop does not touch the socket then but to close it, which it does under
  // direct_mu_, so that a write never reaches a descriptor that was closed
  // (and perhaps given to another connection). What it reads of the session
  // (the request id, the version, whether the client asked to keep the
  // connection) the loop set before the request went and does not change
  // while it is away.
  bool SendFrom(std::uint64_t sequence, Response& response) override {
    if constexpr (kTls) {
      return false;
    } else {
      if (!answer_open_.exchange(false)) return true;  // answered already (with a 500)
      const bool keep_alive = keep_alive_asked_ && !close_after_ && !front_.stopping();
      std::string out;
      out.reserve(256 + response.body.size());
      AppendHead(out, response.status, response.content_type, response.body.size(), response.fields,
                 false, keep_alive, version_, request_id_);
      out += response.body;
      std::size_t sent = 0;
      {
        MutexLock lock(direct_mu_);
        if (direct_open_) {
          const ssize_t n =
              ::send(stream_.native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent = static_cast<std::size_t>(n);
        }
      }
      loop().Send([self = Self(), sequence, out = std::move(out), sent, status = response.status,
                   fault = std::move(response.fault), run = std::move(response.run),
                   bytes = response.body.size(), keep_alive]() mutable {
        self->SentFrom(sequence, std::move(out), sent, status, std::move(fault), std::move(run),
                       bytes, keep_alive);
      });
      return true;
    }
  }

  void BeginStream(std::uint64_t sequence, int status, std::string content_type,
                   std::optional<std::uint64_t> length, Fields fields, std::string fault,
                   std::shared_ptr<StreamState> stream) override {
    if (sequence != sequence_ || state_ != State::kHandling || !answer_open_.exchange(false)) {
      stream->Gone();
      return;
    }
    Guarded([&] {
      stream_out_ = std::move(stream);
      stream_length_ = length;
      stream_sent_ = 0;
      status_ = status;
      fault_ = std::move(fault);
      bytes_ = 0;
      keep_alive_ = WantsKeepAlive();
      if (!length && version_ < 11) {
        chunked_ = false;
        keep_alive_ = false;  // the body ends where the connection does
      } else {
        chunked_ = !length;
      }
      FormatHead(status, content_type, length, fields, chunked_);
      state_ = State::kWriting;
      streaming_ = true;
      WriteBuffers(std::string_view(out_head_), std::string_view());
    });
  }

  void StreamMore() override {
    if (state_ != State::kWriting || !streaming_ || writing_) return;
    Guarded([&] {
      StreamState::Taken taken = stream_out_->Take();
      if (taken.aborted) {
        Close();
        return;
      }
      if (!taken.data.empty()) {
        if (stream_length_ && stream_sent_ + taken.data.size() > *stream_length_) {
          Close();  // more than it said: the client sees a cut, never a longer body
          return;
        }
        pending_out_ = taken.data.size();
        stream_sent_ += taken.data.size();
        bytes_ += taken.data.size();
        out_body_ = std::move(taken.data);
        stream_ended_ = false;
        if (chunked_) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", out_body_.size());
          out_head_ = size;
          out_body_ += "\r\n";
          // The last piece and the body's end go in one write: the client
          // has the whole answer at once.
          if (taken.finished) {
            out_body_ += "0\r\n\r\n";
            stream_out_->Written(pending_out_);
            pending_out_ = 0;
            stream_ended_ = true;
            streaming_ = false;
          }
        } else {
          out_head_.clear();
        }
        WriteBuffers(std::string_view(out_head_), std::string_view(out_body_));
        return;
      }
      if (!taken.finished) return;  // the producer kicks again
      if (stream_length_ && stream_sent_ != *stream_length_) {
        Close();  // fewer than it said: a cut
        return;
      }
      stream_ended_ = true;
      streaming_ = false;
      if (chunked_) {
        out_head_ = "0\r\n\r\n";
        out_body_.clear();
        WriteBuffers(std::string_view(out_head_), std::string_view());
      } else {
        Written(error_code());
      }
    });
  }

  void Drain() override {
    draining_ = true;
    switch (state_) {
      case State::kHandling:
      case State::kWriting:
        return;  // answered first, then closed
      default:
        Close();
    }
  }

  void ForceClose() override { Close(); }

 private:
  // On the loop, after SendFrom: the rest of the answer written here, or the
  // request finished.
  void SentFrom(std::uint64_t sequence, std::string out, std::size_t sent, int status,
                std::string fault, std::shared_ptr<const RunAudit> run, std::size_t bytes,
                bool keep_alive) {
    if (sequence != sequence_ || state_ != State::kHandling) return;
    Guarded([&] {
      status_ = status;
      fault_ = std::move(fault);
      run_ = std::move(run);
      bytes_ = bytes;
      keep_alive_ = keep_alive && WantsKeepAlive();
      state_ = State::kWriting;
      stream_ended_ = true;
      if (sent == out.size()) {
        Written(error_code());
        return;
      }
      out_head_ = std::move(out);
      out_head_.erase(0, sent);
      out_body_.clear();
      WriteBuffers(std::string_view(out_head_), std::string_view());
    });
  }

  enum class State {
    kHandshake,  // TLS only
    kIdle,       // waiting for the first byte of a request
    kHead,
    kBody,
    kHandling,  // the handler has the request
    kWriting,   // the answer is being written
    kLinger,    // a refusal went out; what still comes is thrown away
    kClosed,
  };

  std::shared_ptr<Session> Self() {
    return std::static_pointer_cast<Session>(this->shared_from_this());
  }
  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Runs `f`; any exception answers the request with 500 while nothing of
  // its answer has gone, else closes the connection. The server goes on.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (...) {
      try {
        if (state_ == State::kHandling && !answer_open_.exchange(false)) {
          return;  // its answer was given (or is being written) by another thread
        }
        if (state_ == State::kHead || state_ == State::kBody || state_ == State::kHandling) {
          Refuse(500, "the server failed on this request");
          return;
        }
      } catch (...) {
      }
      Close();
    }
  }

  // --- Deadlines. One wait is kept; a later deadline waits for it to fire.
  void SetDeadline(Clock::time_point when) {
    deadline_ = when;
    if (when == kNever) return;
    if (timer_armed_ && when >= armed_for_) return;
    armed_for_ = when;
    timer_armed_ = true;
    timer_.expires_at(when);
    const std::uint64_t generation = ++timer_generation_;
    timer_.async_wait(
        [self = Self(), generation](const error_code& ec) { self->OnTimer(ec, generation); });
  }

  void OnTimer(const error_code& ec, std::uint64_t generation) {
    if (generation != timer_generation_) return;  // replaced by a sooner one
    timer_armed_ = false;
    if (ec || state_ == State::kClosed || deadline_ == kNever) return;
    if (Clock::now() < deadline_) {
      SetDeadline(deadline_);
      return;
    }
    try {
      TimedOut();
    } catch (...) {
      Close();  // the notice could not be made; the connection ends all the same
    }
  }

  void TimedOut() {
    const FrontConfig& c = front_.config;
    Metrics& m = front_.metrics;
    switch (state_) {
      case State::kHandshake:
        m.CountTimedOut(Metrics::Phase::kHandshake);
        front_.log.Notice("the TLS handshake with " + peer_ + " did not end within " +
                          Seconds(c.header_timeout) + "; the connection is closed");
        break;
      case State::kIdle:
        m.CountTimedOut(Metrics::Phase::kIdle);
        if (!any_request_) {
          front_.log.Notice("the connection from " + peer_ + " sent no request within " +
                            Seconds(std::min(c.idle_timeout, c.header_timeout)) + "; it is closed");
        }
        break;
      case State::kHead:
        m.CountTimedOut(Metrics::Phase::kHead);
        front_.log.Notice("the request head from " + peer_ + " did not come whole within " +
                          Seconds(c.header_timeout) + "; the connection is closed");
        break;
      case State::kBody:
        m.CountTimedOut(Metrics::Phase::kBody);
        front_.log.Notice("the request body from " + peer_ + " did not come whole within " +
                          Seconds(c.read_timeout) + "; the connection is closed");
        break;
      case State::kWriting:
        m.CountTimedOut(Metrics::Phase::kWrite);
        front_.log.Notice(peer_ + " did not take its answer within " + Seconds(c.write_timeout) +
                          "; the connection is closed");
        if (in_flight_) LogAnswer();  // what it was sent, cut
        break;
      default:
        break;
    }
    Close();
  }

  // --- Reading.
  void OnHandshake(const error_code& ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      front_.metrics.CountTlsFailure();
      try {
        front_.log.Notice("the TLS handshake with " + peer_ + " failed: " + ec.message());
      } catch (...) {
      }
      Close();
      return;
    }
    Guarded([&] {
      EnterIdle(started_ + std::min(front_.config.idle_timeout, front_.config.header_timeout));
    });
  }

  void EnterIdle(Clock::time_point deadline) {
    state_ = State::kIdle;
    SetDeadline(deadline);
    if (draining_ && begin_ == end_) {
      Close();
      return;
    }
    if (begin_ < end_) {  // a pipelined request waits in the buffer
      BeginHead();
      Parse();
      return;
    }
    if (draining_) return;
    if constexpr (!kTls) {
      // An idle connection holds no buffer: it waits for bytes without one.
      ReleaseBuffer();
      error_code ec;
      if (Socket().available(ec) == 0 && !ec) {
        Socket().async_wait(tcp::socket::wait_read, [self = Self()](const error_code& e) {
          if (self->state_ == State::kClosed) return;
          self->Guarded([&] {
            if (e) {
              self->ReadFailed();
              return;
            }
            self->Read();
          });
        });
        return;
      }
    }
    Read();
  }

  void Read() {
    if (no_more_reads_) {
      Close();
      return;
    }
    MakeRoom();
    stream_.async_read_some(
        asio::buffer(buffer_.get() + end_, capacity_ - end_),
        [self = Self()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void ReadFailed() {
    try {
      if (state_ == State::kIdle && !any_request_) {
        front_.log.Notice("the connection from " + peer_ + " closed without a request");
      }
    } catch (...) {
      // No room for the notice: the connection ends all the same.
    }
    Close();
  }

  void OnRead(const error_code& ec, std::size_t n) {
    if (state_ == State::kClosed) return;
    if (ec) {
      ReadFailed();
      return;
    }
    end_ += n;
    Guarded([&] {
      if (state_ == State::kIdle) BeginHead();
      Parse();
    });
  }

  void BeginHead() {
    state_ = State::kHead;
    request_start_ = Clock::now();
    // The first request's head is due from the connection's start.
    SetDeadline((any_request_ ? request_start_ : started_) + front_.config.header_timeout);
  }

  void Parse() {
    for (;;) {
      const std::size_t used =
          reader_.Take(std::string_view(buffer_.get() + begin_, end_ - begin_));
      begin_ += used;
      switch (reader_.stage()) {
        case RequestReader::Stage::kHead:
          Read();
          return;
        case RequestReader::Stage::kRefused:
          Refuse(reader_.refusal().status, reader_.refusal().reason);
          return;
        case RequestReader::Stage::kBody:
          if (!head_checked_) {
            if (!CheckHead()) return;
            continue;
          }
          if (awaiting_continue_) return;
          if (used == 0 || begin_ == end_) {
            Read();
            return;
          }
          continue;
        case RequestReader::Stage::kDone:
          if (!head_checked_ && !CheckHead()) return;
          Dispatch();
          return;
      }
    }
  }

  // Steps 2 to 5 of the front's contract; false when the request was refused
  // or the body waits for the "100 Continue" to be written.
  bool CheckHead() {
    head_checked_ = true;
    any_request_ = true;
    const RequestHead& head = reader_.head();
    version_ = head.version;
    front_.metrics.RequestStarted();
    in_flight_ = true;
    PickRequestId(head);
    if (front_.config.check_host) {
      const std::string* host = head.Field("Host");
      if (host != nullptr && !front_.HostAllowed(*host)) {
        Refuse(421, "this server does not serve the host the request names");
        return false;
      }
      if (head.Field("Origin") != nullptr) {
        Refuse(403, "requests from web pages are refused");
        return false;
      }
    }
    int status = 0;
    std::string allow;
    route_ = front_.Find(head, admin_, &status, &allow);
    if (route_ == nullptr) {
      Fields fields;
      if (!allow.empty()) fields.emplace_back("Allow", allow);
      Refuse(status, status == 405 ? "the method is not allowed here" : "there is nothing here",
             std::move(fields));
      return false;
    }
    Verdict verdict = front_.gate(head, route_->need);
    token_name_ = verdict.token_name;
    if (verdict.status != 0) {
      Refuse(verdict.status, verdict.reason, std::move(verdict.fields));
      return false;
    }
    if (head.Field("Content-Encoding") != nullptr) {
      Refuse(415, "the request has a Content-Encoding; send it without one");
      return false;
    }
    if (!head.HasBody()) return true;  // a declared length past max_body was refused with the head
    reader_.ReadBody();
    state_ = State::kBody;
    SetDeadline(Clock::now() + front_.config.read_timeout);
    if (head.expect_continue && head.version >= 11 && begin_ == end_) {
      awaiting_continue_ = true;
      asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = Self()](const error_code& ec, std::size_t) {
                          if (self->state_ == State::kClosed) return;
                          self->awaiting_continue_ = false;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->Guarded([&] { self->Parse(); });
                        });
      return false;
    }
    return true;
  }

  void PickRequestId(const RequestHead& head) {
    const std::string* given = head.Field("X-Request-Id");
    bool usable = given != nullptr && !given->empty() && given->size() <= kMostRequestId;
    if (usable) {
      for (char c : *given) usable = usable && IsRequestIdChar(c);
    }
    request_id_ = usable ? *given : front_.NewRequestId();
  }

  void Dispatch() {
    RequestHead& head = reader_.head();
    method_ = head.method;
    path_ = head.path;
    keep_alive_asked_ = head.keep_alive;
    state_ = State::kHandling;
    SetDeadline(kNever);
    Request request;
    request.head = std::move(head);
    request.body = std::move(reader_.body());
    request.peer = peer_;
    request.request_id = request_id_;
    request.token_name = token_name_;
    auto exchange = std::make_shared<Exchange>(this->shared_from_this(), ++sequence_, request_id_);
    answer_open_.store(true);
    route_->handler(request, Responder(std::move(exchange)));
  }

  // --- Writing.
  bool WantsKeepAlive() const {
    return keep_alive_asked_ && !draining_ && !front_.stopping() && !close_after_;
  }

  void FormatHead(int status, std::string_view content_type, std::optional<std::uint64_t> length,
                  const Fields& fields, bool chunked) {
    out_head_.clear();
    AppendHead(out_head_, status, content_type, length, fields, chunked, keep_alive_, version_,
               request_id_);
  }

  void Answer(Response response, bool must_close) {
    if (must_close) close_after_ = true;
    keep_alive_ = WantsKeepAlive();
    status_ = response.status;
    fault_ = std::move(response.fault);
    run_ = std::move(response.run);
    out_body_ = std::move(response.body);
    bytes_ = out_body_.size();
    FormatHead(response.status, response.content_type, out_body_.size(), response.fields, false);
    state_ = State::kWriting;
    stream_ended_ = true;
    WriteBuffers(std::string_view(out_head_), std::string_view(out_body_));
  }

  void WriteBuffers(std::string_view head, std::string_view body) {
    writing_ = true;
    SetDeadline(Clock::now() + front_.config.write_timeout);
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head.data(), head.size()),
                                                       asio::buffer(body.data(), body.size())};
    asio::async_write(stream_, buffers,
                      [self = Self()](const error_code& ec, std::size_t) { self->Written(ec); });
  }

  void Written(const error_code& ec) {
    writing_ = false;
    if (state_ == State::kClosed) return;
    if (ec) {
      if (in_flight_) LogAnswer();
      Close();
      return;
    }
    Guarded([&] {
      if (streaming_ || !stream_ended_) {  // a piece of a stream went out
        if (pending_out_ > 0) stream_out_->Written(pending_out_);
        pending_out_ = 0;
        SetDeadline(kNever);  // the producer's pace, not the client's
        StreamMore();
        return;
      }
      LogAnswer();
      if (stream_out_) {
        stream_out_.reset();
      }
      if (close_after_) {
        Linger();
        return;
      }
      if (!keep_alive_) {
        CloseAfterAnswer();
        return;
      }
      NextRequest();
    });
  }

  void LogAnswer() {
    if (!in_flight_) return;
    in_flight_ = false;
    front_.metrics.RequestEnded();
    const RequestHead& head = reader_.head();
    const std::string_view method = method_.empty() ? std::string_view(head.method) : method_;
    const std::string_view path = path_.empty() ? std::string_view(head.path) : path_;
    front_.metrics.CountRequest(path, status_);
    AccessEntry e;
    e.peer = peer_;
    e.token = token_name_;
    e.method = method;
    e.path = path;
    e.status = status_;
    e.bytes = bytes_;
    e.fault = fault_;
    e.request_id = request_id_;
    e.millis = std::chrono::duration<double, std::milli>(Clock::now() - request_start_).count();
    const std::shared_ptr<const RunAudit> run = stream_out_ ? stream_out_->audit() : run_;
    e.run = run.get();
    front_.log.Access(e);
  }

  void NextRequest() {
    reader_.Reset();
    head_checked_ = false;
    route_ = nullptr;
    method_.clear();
    path_.clear();
    token_name_ = "-";
    request_id_.clear();
    fault_ = "-";
    run_.reset();
    std::string().swap(out_head_);
    std::string().swap(out_body_);
    if (draining_) no_more_reads_ = true;  // only what is already here is answered
    EnterIdle(Clock::now() + front_.config.idle_timeout);
  }

  // A refusal: answered, then the connection lingers and closes.
  void Refuse(int status, const std::string& reason, Fields fields = {}) {
    if (!in_flight_ && !head_checked_) {  // refused before its head was whole
      front_.metrics.RequestStarted();
      in_flight_ = true;
      any_request_ = true;
      if (request_id_.empty()) request_id_ = front_.NewRequestId();
    }
    Response r;
    r.status = status;
    r.body = reason + "\n";
    r.fields = std::move(fields);
    Answer(std::move(r), true);
  }

  void Linger() {
    state_ = State::kLinger;
    SetDeadline(Clock::now() + kLingerTime);
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    Discard();
  }

  void Discard() {
    begin_ = end_ = 0;
    MakeRoom();
    Socket().async_read_some(asio::buffer(buffer_.get(), capacity_),
                             [self = Self()](const error_code& ec, std::size_t n) {
                               if (self->state_ == State::kClosed) return;
                               self->lingered_ += n;
                               if (ec || self->lingered_ > kLingerBytes) {
                                 self->Close();
                                 return;
                               }
                               self->Discard();
                             });
  }

  // After an answer with "Connection: close": what the client sent beyond
  // it is waited out, so that closing does not reset the answer away.
  void CloseAfterAnswer() {
    error_code ec;
    if (begin_ < end_ || Socket().available(ec) > 0) {
      Linger();
      return;
    }
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    Close();
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    if (in_flight_) {
      in_flight_ = false;
      front_.metrics.RequestEnded();
    }
    if (stream_out_) {
      stream_out_->Gone();
      stream_out_.reset();
    }
    error_code ignored;
    timer_.cancel();
    {
      MutexLock lock(direct_mu_);
      direct_open_ = false;
      Socket().close(ignored);
    }
    loop_.sessions.erase(this);
    ReleaseBuffer(true);
    front_.ConnectionClosed(peer_);
  }

  // --- The read buffer.
  void MakeRoom() {
    if (!buffer_) {
      capacity_ = kFirstBuffer;
      buffer_ = std::make_unique<char[]>(capacity_);
      begin_ = end_ = 0;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ < capacity_) return;
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      return;
    }
    if (capacity_ >= kMostBuffer) return;  // the reader refuses before this is full
    const std::size_t bigger = std::min(kMostBuffer, capacity_ * 2);
    auto grown = std::make_unique<char[]>(bigger);
    std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    capacity_ = bigger;
  }

  void ReleaseBuffer(bool always = false) {
    if (!always && begin_ < end_) return;
    buffer_.reset();
    capacity_ = begin_ = end_ = 0;
  }

  FrontCore& front_;
  Loop& loop_;
  Stream stream_;
  asio::steady_timer timer_;
  const std::string peer_;
  const bool admin_;
  const std::shared_ptr<TlsIdentity> tls_;  // keeps the context this connection uses
  State state_ = State::kIdle;
  Clock::time_point started_;
  Clock::time_point request_start_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point armed_for_ = kNever;
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t lingered_ = 0;

  RequestReader reader_;
  bool registered_ = false;  // in loop_.sessions, and counted as open
  bool head_checked_ = false;
  bool any_request_ = false;
  bool awaiting_continue_ = false;
  bool in_flight_ = false;
  bool draining_ = false;
  bool no_more_reads_ = false;
  bool close_after_ = false;
  bool keep_alive_asked_ = true;
  bool keep_alive_ = true;
  int version_ = 11;
  const Route* route_ = nullptr;
  std::uint64_t sequence_ = 0;
  std::string method_;
  std::string path_;
  std::string token_name_ = "-";
  std::string request_id_;

  // The answer being written.
  int status_ = 0;
  std::string fault_ = "-";
  std::uint64_t bytes_ = 0;
  std::string out_head_;
  std::string out_body_;
  bool writing_ = false;
  bool stream_ended_ = true;
  bool streaming_ = false;
  bool chunked_ = false;
  std::shared_ptr<StreamState> stream_out_;
  std::shared_ptr<const RunAudit> run_;  // of a whole answer
  std::optional<std::uint64_t> stream_length_;
  std::uint64_t stream_sent_ = 0;
  std::size_t pending_out_ = 0;

  // Whether the request away at its handler still waits for its answer:
  // whoever takes it (the answering thread, or the loop for a 500) writes it.
  std::atomic<bool> answer_open_{false};
  Mutex direct_mu_;
  bool direct_open_ QXR_GUARDED_BY(direct_mu_) =
      true;  // the socket may be written from another thread
};

// ---------------------------------------------------------------------------

FrontCore::FrontCore(FrontConfig c, std::vector<Route> r, Gate g, Metrics& m, ServerLog& l,
                     std::shared_ptr<TlsIdentity> t)
    : config(std::move(c)),
      routes(std::move(r)),
      gate(std::move(g)),
      metrics(m),
      log(l),
      use_tls(t != nullptr) {
  {
    MutexLock lock(tls_mu);
    tls = std::move(t);
  }
  const int count = std::max(1, config.io_threads);
  for (int i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<Loop>());
    // Asio makes a loop's reactor (three descriptors) with its first socket:
    // made now, so that a loop never lacks one when descriptors run out
    // later. A process that has none to spare fails here, at its start.
    tcp::socket made(loops.back()->context);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    bytes[0] = static_cast<unsigned char>(getpid());
  }
  id_prefix = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
              (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

FrontCore::~FrontCore() {
  // Answers posted after the loops stopped (by handlers that ended late)
  // find their connections closed; running them lets those go.
  for (auto& loop : loops) {
    for (SessionBase* s : std::vector<SessionBase*>(loop->sessions.begin(), loop->sessions.end())) {
      s->ForceClose();
    }
    loop->work.reset();
    loop->context.restart();
    loop->context.poll();
  }
  listeners.clear();
  if (spare_fd >= 0) close(spare_fd);
}

std::string FrontCore::NewRequestId() {
  // The process's prefix, the thread's tag and the thread's count, in hex:
  // unique without a counter that the loops would share.
  static std::atomic<unsigned> next_tag{0};
  thread_local const unsigned tag = next_tag.fetch_add(1) & 0xFF;
  thread_local std::uint32_t count = 0;
  const std::uint64_t value =
      (std::uint64_t{id_prefix & 0xFFFFFF} << 40) | (std::uint64_t{tag} << 32) | ++count;
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i)
    id[static_cast<std::size_t>(15 - i)] = kHexDigits[(value >> (4 * i)) & 0xF];
  return id;
}

bool FrontCore::HostAllowed(const std::string& field) const {
  const std::string name = HostName(field);
  if (name.empty()) return false;
  if (Hub::IsLoopback(name)) return true;
  if (EqualsNoCase(name, config.host) || EqualsNoCase(name, config.admin_host)) return true;
  for (const std::string& n : config.server_names) {
    if (EqualsNoCase(name, n)) return true;
  }
  return false;
}

const Route* FrontCore::Find(const RequestHead& head, bool admin, int* status,
                             std::string* allow) const {
  const bool separate_admin = config.admin_port >= 0;
  *status = 404;
  for (const Route& route : routes) {
    if (route.path != head.path) continue;
    if (separate_admin && (route.audience == Audience::kAdmin) != admin) continue;
    if (route.method == head.method) return &route;
    *status = 405;
    if (!allow->empty()) *allow += ", ";
    *allow += route.method;
  }
  return nullptr;
}

void FrontCore::Accept(Listener& listener) {
  Loop& loop = NextLoop();
  listener.acceptor.async_accept(
      loop.context, [this, &listener, &loop](const error_code& ec, tcp::socket socket) {
        OnAccept(listener, loop, ec, std::move(socket));
      });
}

void FrontCore::OnAccept(Listener& listener, Loop& loop, const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    AcceptFailed(listener, ec);
    return;
  }
  try {
    error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string peer = remote.address().to_string(ignored);
    const auto refuse = [&](Metrics::Refusal why) {
      metrics.CountRefused(why);
      if (!use_tls || listener.admin) {
        (void)::send(socket.native_handle(), kTooMany, sizeof kTooMany - 1,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      socket.close(ignored);
    };
    if (stopping()) {
      refuse(Metrics::Refusal::kStopping);
    } else if (open_count.load() >= config.max_connections) {
      refuse(Metrics::Refusal::kMaxConnections);
    } else {
      bool room = false;
      {
        MutexLock lock(address_mu);
        std::size_t& n = per_address[peer];
        if (n < config.max_per_address) {
          ++n;
          room = true;
        }
      }
      if (!room) {
        refuse(Metrics::Refusal::kPerAddress);
      } else {
        open_count.fetch_add(1);
        metrics.ConnectionOpened();
        const std::string counted = peer;
        try {
          asio::post(loop.context, [this, &loop, s = std::move(socket), p = std::move(peer),
                                    admin = listener.admin]() mutable {
            StartSession(loop, std::move(s), std::move(p), admin);
          });
        } catch (...) {
          ConnectionClosed(counted);  // it was counted, and is not served
          throw;
        }
      }
    }
  } catch (const std::exception& e) {
    try {
      log.Notice(std::string("a connection could not be taken: ") + e.what());
    } catch (...) {
    }
  }
  AcceptAgain(listener);
}

void FrontCore::AcceptAgain(Listener& listener) {
  // Waiting for the next connection allocates: should that fail, it is
  // tried again at once, and then after a pause, so that a failed
  // allocation never leaves the listener without a wait and the server
  // deaf.
  try {
    Accept(listener);
    return;
  } catch (...) {
  }
  try {
    Accept(listener);
    return;
  } catch (...) {
  }
  try {
    listener.retry.expires_after(kAcceptPause);
    listener.retry.async_wait([this, &listener](const error_code& e) {
      if (!e) AcceptAgain(listener);
    });
  } catch (...) {
  }
}

void FrontCore::AcceptFailed(Listener& listener, const error_code& ec) {
  const int code = ec.value();
  const bool out_of_files = ec.category() == boost::system::system_category() &&
                            (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
  if (out_of_files) {
    // The spare descriptor makes room to take the waiting connection and
    // close it: refused at once rather than left queued without an end.
    metrics.CountRefused(Metrics::Refusal::kNoFile);
    if (spare_fd >= 0) {
      close(spare_fd);
      const int fd = accept4(listener.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
      spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const Clock::time_point now = Clock::now();
    if (now - no_file_said >= kNoFileNoticeEvery) {
      no_file_said = now;
      try {
        log.Notice("out of file descriptors (" + ec.message() +
                   "): new connections are refused until some close");
      } catch (...) {
      }
    }
  }
  // A pause, so that an error that lasts does not spin the loop.
  try {
    listener.retry.expires_after(out_of_files ? kAcceptPause : std::chrono::milliseconds(1));
    listener.retry.async_wait([this, &listener](const error_code& e) {
      if (!e) AcceptAgain(listener);
    });
  } catch (...) {
    AcceptAgain(listener);
  }
}

void FrontCore::StartSession(Loop& loop, tcp::socket socket, std::string peer, bool admin) {
  if (stopping()) {  // came after the drain had passed this loop
    ConnectionClosed(peer);
    return;
  }
  try {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (use_tls && !admin) {
      std::shared_ptr<TlsIdentity> identity = CurrentTls();
      using TlsStream = ssl::stream<tcp::socket>;
      auto s = std::make_shared<Session<TlsStream>>(
          *this, loop, TlsStream(std::move(socket), identity->context()), std::move(peer), admin,
          identity);
      s->Start();
    } else {
      auto s = std::make_shared<Session<tcp::socket>>(*this, loop, std::move(socket),
                                                      std::move(peer), admin, nullptr);
      s->Start();
    }
  } catch (const std::exception& e) {
    try {
      log.Notice(std::string("a connection could not be served: ") + e.what());
    } catch (...) {
    }
    ConnectionClosed(peer);
  }
}

void FrontCore::ConnectionClosed(const std::string& peer) {
  {
    MutexLock lock(address_mu);
    auto it = per_address.find(peer);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  metrics.ConnectionClosed();
  if (open_count.fetch_sub(1) == 1 && stopping()) {
    MutexLock lock(stop_mu);
    stop_cv.NotifyAll();
  }
}

void FrontCore::RunLoop(Loop& loop) {
  for (;;) {
    try {
      // Handlers and answers as they are ready. While some ran within
      // kLoopSpin the loop looks again without sleeping, so that an answer
      // a worker sends is taken without a wake-up.
      Clock::time_point last_work = Clock::now();
      for (;;) {
        std::size_t ran = loop.context.poll();
        if (loop.context.stopped()) return;
        ran += loop.TakeMail();
        const Clock::time_point now = Clock::now();
        if (ran > 0) {
          last_work = now;
          continue;
        }
        if (now - last_work < kLoopSpin) continue;
        loop.sleeping.store(true);
        if (loop.has_mail.load()) {
          loop.sleeping.store(false);
          continue;
        }
        const std::size_t woke = loop.context.run_one();
        loop.sleeping.store(false);
        if (woke == 0) return;  // stopped
        last_work = Clock::now();
      }
    } catch (const std::exception& e) {
      try {
        log.Notice(std::string("a connection failed and was closed: ") + e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        log.Notice("a connection failed and was closed");
      } catch (...) {
      }
    }
    // The failure may have been the completion of a listener's wait for a
    // connection (Asio allocates as it hands the new socket over), which
    // then never comes to OnAccept: each listener waits once more, so that
    // none is left deaf. A listener that was still waiting then waits
    // twice, which only takes the next connections sooner.
    if (stopping()) continue;
    for (const std::unique_ptr<Listener>& listener : listeners) {
      try {
        asio::post(listener->acceptor.get_executor(),
                   [this, l = listener.get()] { AcceptAgain(*l); });
      } catch (...) {
      }
    }
  }
}

HttpFront::HttpFront(FrontConfig config, std::vector<Route> routes, Gate gate, Metrics& metrics,
                     ServerLog& log, std::shared_ptr<TlsIdentity> tls)
    : impl_(std::make_unique<FrontCore>(std::move(config), std::move(routes), std::move(gate),
                                        metrics, log, std::move(tls))) {}

HttpFront::~HttpFront() = default;

namespace {

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

StatusOr<int> Listen(tcp::acceptor& acceptor, const std::string& host, int port) {
  const auto fail = [&](const error_code& ec) {
    return Status::Unavailable("cannot listen on " + HostPort(host, port) + ": " + ec.message());
  };
  error_code ec;
  tcp::endpoint endpoint;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    const auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) return fail(ec);
    endpoint = found.begin()->endpoint();
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  // Only the address's reuse: port reuse would let another process take a
  // share of the connections.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return static_cast<int>(acceptor.local_endpoint().port());
}

}  // namespace

StatusOr<int> HttpFront::Bind() {
  FrontCore& i = *impl_;
  asio::io_context& first = i.loops[0]->context;
  auto main = std::make_unique<Listener>(first, false);
  StatusOr<int> port = Listen(main->acceptor, i.config.host, i.config.port);
  if (!port.ok()) return port.status();
  i.port = *port;
  i.listeners.push_back(std::move(main));
  if (i.config.admin_port >= 0) {
    auto admin = std::make_unique<Listener>(first, true);
    StatusOr<int> admin_port = Listen(admin->acceptor, i.config.admin_host, i.config.admin_port);
    if (!admin_port.ok()) return admin_port.status();
    i.admin_port = *admin_port;
    i.listeners.push_back(std::move(admin));
  }
  return i.port;
}

int HttpFront::admin_port() const { return impl_->admin_port; }

Status HttpFront::Serve() {
  FrontCore& i = *impl_;
  if (i.listeners.empty()) return Status::Failed("the server is not bound");
  for (auto& listener : i.listeners) {
    asio::post(i.loops[0]->context, [&i, l = listener.get()] { i.Accept(*l); });
  }
  for (auto& loop : i.loops) {
    loop->thread = std::thread([&i, l = loop.get()] { i.RunLoop(*l); });
  }
  {
    MutexLock lock(i.stop_mu);
    i.serving = true;
    while (!i.stop_asked) i.stop_cv.Wait(i.stop_mu);
  }
  const Clock::time_point deadline = Clock::now() + i.config.drain_timeout;
  asio::post(i.loops[0]->context, [&i] {
    for (auto& listener : i.listeners) {
      error_code ignored;
      listener->acceptor.close(ignored);
      listener->retry.cancel();
    }
  });
  for (auto& loop : i.loops) {
    asio::post(loop->context, [l = loop.get()] {
      for (SessionBase* s : std::vector<SessionBase*>(l->sessions.begin(), l->sessions.end())) {
        s->Drain();
      }
    });
  }
  {
    MutexLock lock(i.stop_mu);
    while (i.open_count.load() > 0 && Clock::now() < deadline)
      i.stop_cv.WaitUntil(i.stop_mu, deadline);
  }
  if (i.open_count.load() > 0) {
    // Whatever clients do, the drain ends here.
    for (auto& loop : i.loops) {
      asio::post(loop->context, [l = loop.get()] {
        for (SessionBase* s : std::vector<SessionBase*>(l->sessions.begin(), l->sessions.end())) {
          s->ForceClose();
        }
      });
    }
    const Clock::time_point last = Clock::now() + std::chrono::seconds(1);
    MutexLock lock(i.stop_mu);
    while (i.open_count.load() > 0 && Clock::now() < last) i.stop_cv.WaitUntil(i.stop_mu, last);
  }
  for (auto& loop : i.loops) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : i.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  return Status::Ok();
}

bool HttpFront::Stop() {
  FrontCore& i = *impl_;
  MutexLock lock(i.stop_mu);
  if (!i.serving) return false;
  i.stop_asked = true;
  i.stopping_flag.store(true);
  i.stop_cv.NotifyAll();
  return true;
}

void HttpFront::ReplaceTls(std::shared_ptr<TlsIdentity> tls) {
  MutexLock lock(impl_->tls_mu);
  impl_->tls = std::move(tls);
}

}  // namespace Server
}  // namespace QXR

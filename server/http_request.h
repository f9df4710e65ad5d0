// Copyright the qxr authors.
// Reading one HTTP/1.x request strictly and within bounds, from bytes as
// they come off a connection. What is refused, and with which status:
//
//   431  a head over kMaxHeadBytes (414 when the request line alone is), or
//        more than kMaxFields fields
//   400  a malformed request line or field, a field without a colon, a NUL
//        or control byte in a field, two different Content-Lengths, a
//        malformed length, Content-Length with Transfer-Encoding, a
//        Transfer-Encoding other than chunked, two Host fields, no Host on
//        HTTP/1.1, a target that is not a path ("http://..." or "*"), bad
//        chunk framing
//   413  a declared length over the body limit, or a chunked body that
//        passes it (as soon as it does: the rest is not read)
//
// The head is handed over as soon as it is complete, before any of the
// body is read, so that the caller can refuse the request (a token, a
// size) without reading it and answer "Expect: 100-continue" only when it
// goes on. Pipelined requests: bytes behind a complete request are left
// for the next one. The parser is Boost.Beast's, with our checks on top.
#ifndef QXR_SERVER_HTTP_REQUEST_H_
#define QXR_SERVER_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QXR {
namespace Server {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxFields = 100;

// Whether two texts are equal, ASCII letters compared without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

struct RequestHead {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the whole origin-form target, "/soap?x=1"
  std::string path;    // the target up to its '?'
  int version = 11;    // 10 or 11
  // Every field in the order sent, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = true;  // what the version and Connection fields ask for
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool expect_continue = false;  // "Expect: 100-continue"

  // The value of the first field named `name` (any case); null when none.
  const std::string* Field(std::string_view name) const;
  // Whether a body follows the head.
  bool HasBody() const { return chunked || content_length.value_or(0) > 0; }
};

// Why a request is refused before it reaches a handler.
struct Refusal {
  int status = 0;      // 0: not refused
  std::string reason;  // one sentence for the reply and the log
};

class RequestReader {
  class Parser;

 public:
  enum class Stage {
    kHead,     // the head is not complete yet
    kBody,     // head() is complete, the body is not
    kDone,     // the request is complete: head() and body()
    kRefused,  // refusal() says why; the connection ends after the answer
  };

  // Parsers (4 KiB of Beast's each) that the readers of one thread share
  // between their requests: a request then costs no allocation of that
  // size, and an idle connection holds none. One thread only.
  class Pool {
   public:
    Pool();
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

   private:
    friend class RequestReader;
    std::vector<std::unique_ptr<Parser>> spare_;
  };

  // Bodies larger than `max_body` bytes are refused (413). `pool`, when
  // given, is borrowed and must outlive the reader.
  explicit RequestReader(std::uint64_t max_body, Pool* pool = nullptr);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Forgets the request, for the next one on the connection; its parser
  // goes back to the pool.
  void Reset();
  // Takes what it can of `bytes`; answers how many it used. In kHead and
  // kBody, a call that uses none needs more bytes than it was given: the
  // caller keeps the unused ones and adds to them. Stops at the end of the
  // head (until ReadBody) and at the end of the request.
  std::size_t Take(std::string_view bytes);
  // After the head: go on with the body on the next Take.
  void ReadBody();
  // Whether any byte of this request has come.
  bool started() const { return started_; }
  Stage stage() const { return stage_; }
  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }
  std::string& body() { return body_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  friend class Parser;
  void Refuse(int status, std::string reason);
  Parser& TheParser();

  const std::uint64_t max_body_;
  Pool* const pool_;
  std::unique_ptr<Parser> parser_;
  Stage stage_ = Stage::kHead;
  bool started_ = false;
  bool body_wanted_ = false;
  RequestHead head_;
  std::string body_;
  std::size_t host_fields_ = 0;
  std::uint64_t chunked_total_ = 0;
  Refusal refusal_;
};

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_HTTP_REQUEST_H_

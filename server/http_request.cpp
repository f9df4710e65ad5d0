// Copyright the qxr authors.
// Strict request reading over Beast's parser; see http_request.h. Beast
// parses the syntax (request line, fields, Content-Length lists, chunk
// framing); the callbacks below add what a server that must not be held,
// flooded or confused needs on top: the field count, one Host, a path as the
// target, chunked as the only transfer coding, and the body limit for every
// framing.
#include "server/http_request.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace QXR {
namespace Server {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A byte that no field value may hold: controls other than the tab.
bool IsForbiddenInValue(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Any error that stops Beast at once; the reason is the reader's refusal.
error_code Stop() { return http::error::bad_value; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const std::string* RequestHead::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (EqualsNoCase(n, name)) return &v;
  }
  return nullptr;
}

class RequestReader::Parser : public http::basic_parser<true> {
 public:
  explicit Parser(RequestReader& reader) : reader_(reader) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // The reader's own limit holds for every framing. Not boost::none: this
    // Beast compares a length with the optional, and none is below any.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);  // stop at the end of the head
  }

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    RequestHead& head = reader_.head_;
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
    if (head.target.empty() || head.target[0] != '/') {
      reader_.Refuse(400, "the request target is not a path");
      ec = Stop();
      return;
    }
    head.path = head.target.substr(0, head.target.find('?'));
  }

  void on_response_impl(int, string_view, int, error_code& ec) override { ec = Stop(); }

  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    RequestHead& head = reader_.head_;
    if (head.fields.size() >= kMaxFields) {
      reader_.Refuse(431, "the request has more than " + std::to_string(kMaxFields) + " fields");
      ec = Stop();
      return;
    }
    for (char c : value) {
      if (IsForbiddenInValue(static_cast<unsigned char>(c))) {
        reader_.Refuse(400, "a field of the request holds a control character");
        ec = Stop();
        return;
      }
    }
    const std::string_view n(name.data(), name.size());
    const std::string_view v(value.data(), value.size());
    if (EqualsNoCase(n, "Host") && ++reader_.host_fields_ > 1) {
      reader_.Refuse(400, "the request has more than one Host field");
      ec = Stop();
      return;
    }
    if (EqualsNoCase(n, "Transfer-Encoding") && !EqualsNoCase(Trim(v), "chunked")) {
      reader_.Refuse(400, "the request's Transfer-Encoding is not chunked");
      ec = Stop();
      return;
    }
    head.fields.emplace_back(n, v);
  }

  void on_header_impl(error_code& ec) override {
    RequestHead& head = reader_.head_;
    if (head.version >= 11 && reader_.host_fields_ == 0) {
      reader_.Refuse(400, "the HTTP/1.1 request has no Host field");
      ec = Stop();
      return;
    }
    head.keep_alive = keep_alive();
    head.chunked = chunked();
    if (boost::optional<std::uint64_t> length = content_length()) head.content_length = *length;
    if (const std::string* expect = head.Field("Expect")) {
      head.expect_continue = EqualsNoCase(Trim(*expect), "100-continue");
    }
    if (head.content_length.value_or(0) > reader_.max_body_) {
      reader_.Refuse(
          413, "the request body is larger than " + std::to_string(reader_.max_body_) + " bytes");
      ec = Stop();
      return;
    }
    if (head.content_length) reader_.body_.reserve(static_cast<std::size_t>(*head.content_length));
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code& ec) override {
    if (reader_.body_.size() + body.size() > reader_.max_body_) {  // cannot pass the check above
      reader_.Refuse(
          413, "the request body is larger than " + std::to_string(reader_.max_body_) + " bytes");
      ec = Stop();
      return 0;
    }
    reader_.body_.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size > reader_.max_body_ || reader_.chunked_total_ + size > reader_.max_body_) {
      reader_.Refuse(
          413, "the request body is larger than " + std::to_string(reader_.max_body_) + " bytes");
      ec = Stop();
      return;
    }
    reader_.chunked_total_ += size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  RequestReader& reader_;
};

// The most parsers a pool keeps.
constexpr std::size_t kMostSpareParsers = 64;

RequestReader::Pool::Pool() = default;

RequestReader::Pool::~Pool() = default;

RequestReader::RequestReader(std::uint64_t max_body, Pool* pool)
    : max_body_(max_body), pool_(pool) {
  Reset();
}

RequestReader::~RequestReader() { Reset(); }

RequestReader::Parser& RequestReader::TheParser() {
  if (parser_) return *parser_;
  if (pool_ != nullptr && !pool_->spare_.empty()) {
    // A parser cannot start again: a new one in the same place. Should that
    // fail, the place is given back bare.
    Parser* place = pool_->spare_.back().release();
    pool_->spare_.pop_back();
    place->~Parser();
    try {
      ::new (place) Parser(*this);
    } catch (...) {
      ::operator delete(place);
      throw;
    }
    parser_.reset(place);
  } else {
    parser_ = std::make_unique<Parser>(*this);
  }
  return *parser_;
}

void RequestReader::Reset() {
  if (parser_ && pool_ != nullptr && pool_->spare_.size() < kMostSpareParsers) {
    try {
      pool_->spare_.push_back(std::move(parser_));
    } catch (...) {
      // No room in the pool: the parser goes.
    }
  }
  parser_.reset();
  stage_ = Stage::kHead;
  started_ = false;
  body_wanted_ = false;
  head_ = RequestHead();
  body_.clear();
  if (body_.capacity() > (64 << 10)) body_.shrink_to_fit();  // a large body's room goes back
  host_fields_ = 0;
  chunked_total_ = 0;
  refusal_ = Refusal();
}

void RequestReader::Refuse(int status, std::string reason) {
  if (refusal_.status != 0) return;  // the first reason stands
  refusal_.status = status;
  refusal_.reason = std::move(reason);
}

void RequestReader::ReadBody() {
  body_wanted_ = true;
  TheParser().eager(true);
}

std::size_t RequestReader::Take(std::string_view bytes) {
  if (stage_ == Stage::kDone || stage_ == Stage::kRefused) return 0;
  if (stage_ == Stage::kBody && !body_wanted_) return 0;
  if (bytes.empty()) return 0;
  started_ = true;
  error_code ec;
  Parser& parser = TheParser();
  const std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (refusal_.status == 0 && ec) {
    if (ec == http::error::header_limit) {
      // The request line alone past the bound is a target too long.
      if (head_.method.empty()) {
        Refuse(414, "the request line is longer than " + std::to_string(kMaxHeadBytes) + " bytes");
      } else {
        Refuse(431, "the request head is larger than " + std::to_string(kMaxHeadBytes) + " bytes");
      }
    } else {
      Refuse(400, "the request is malformed: " + ec.message());
    }
  }
  if (refusal_.status != 0) {
    stage_ = Stage::kRefused;
    return used;
  }
  if (parser.is_done()) {
    stage_ = Stage::kDone;
  } else if (parser.is_header_done()) {
    stage_ = Stage::kBody;
    // Framing that does not fit the room a connection gives it (a chunk
    // line with an endless extension) is refused rather than waited for.
    if (used == 0 && body_wanted_ && bytes.size() >= kMaxHeadBytes) {
      Refuse(400, "a chunk's framing is longer than " + std::to_string(kMaxHeadBytes) + " bytes");
      stage_ = Stage::kRefused;
    }
  }
  return used;
}

}  // namespace Server
}  // namespace QXR

// Copyright the qxr authors.
// The remote hub as the host's hub link, built as the module that qxrcli
// loads for it; see remote_hub_link.h and remote_link_module.h.
#include "host/remote_hub_link.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "host/http_client.h"
#include "host/remote_link_module.h"
#include "host/run_stream.h"
#include "hub/wire/soap.h"
#include "qxr/host_framework.h"

namespace QXR {
namespace Host {
namespace {

// The part of an HTTP error body worth naming: its first line, bounded and
// without control bytes, so a hub cannot write into the user's terminal.
// The "title" of a problem document ({"title": "...", ...}), its JSON
// escapes read; empty when the body is none or has none.
std::string ProblemTitle(const std::string& body) {
  if (body.empty() || body[0] != '{') return {};
  const std::size_t key = body.find("\"title\"");
  if (key == std::string::npos) return {};
  std::size_t at = body.find('"', body.find(':', key));
  if (at == std::string::npos) return {};
  std::string title;
  for (++at; at < body.size() && body[at] != '"'; ++at) {
    if (body[at] != '\\') {
      title += body[at];
      continue;
    }
    if (++at >= body.size()) return {};
    const char e = body[at];
    if (e == 'u') {
      // One character of the Basic Multilingual Plane, as UTF-8; anything
      // else is not worth more than a mark in a sentence.
      unsigned code = 0;
      for (int k = 1; k <= 4; ++k) {
        const char h = at + k < body.size() ? body[at + k] : 'x';
        const int d = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (d < 0) return {};
        code = code * 16 + static_cast<unsigned>(d);
      }
      at += 4;
      if (code < 0x80) {
        title += static_cast<char>(code);
      } else if (code < 0x800) {
        title += static_cast<char>(0xC0 | (code >> 6));
        title += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0xD800 || code > 0xDFFF) {
        title += static_cast<char>(0xE0 | (code >> 12));
        title += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        title += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        title += '?';
      }
    } else {
      title += e == 'n'   ? '\n'
               : e == 't' ? '\t'
               : e == 'r' ? '\r'
               : e == 'b' ? '\b'
               : e == 'f' ? '\f'
                          : e;
    }
  }
  return title;
}

std::string BodyReason(const std::string& body) {
  constexpr std::size_t kMax = 200;
  std::string out;
  // A problem document says it in its title.
  const std::string title = ProblemTitle(body);
  for (char ch : title.empty() ? body : title) {
    if (ch == '\n' || ch == '\r' || out.size() >= kMax) break;
    const auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7F) ? '?' : ch;
  }
  return out;
}

// Whether the answer to /v1/authorization lets the token send statements.
// A hub that tells what the token may do (JSON: {"may": [...], ...}) lets
// it only when "statements" is among them; an older hub's answer, a text,
// means that it may.
bool MaySendStatements(const std::string& body) {
  if (body.empty() || body[0] != '{') return true;
  const std::size_t may = body.find("\"may\"");
  if (may == std::string::npos) return true;
  const std::size_t open = body.find('[', may);
  const std::size_t close = body.find(']', open == std::string::npos ? may : open);
  if (open == std::string::npos || close == std::string::npos) return true;
  return body.substr(open, close - open).find("\"statements\"") != std::string::npos;
}

}  // namespace

RemoteHubLink::RemoteHubLink(HubAddress address, RemoteSettings settings,
                             std::unique_ptr<HubTransport> transport)
    : address_(std::move(address)),
      settings_(std::move(settings)),
      transport_(std::move(transport)) {}

RemoteHubLink::~RemoteHubLink() {
  // The token leaves memory with the link.
  std::fill(settings_.token.begin(), settings_.token.end(), '\0');
}

std::string RemoteHubLink::Name() const { return "the hub " + address_.Text(); }

std::string RemoteHubLink::DescribeStatus(int status, const std::string& body) const {
  const std::string code = "HTTP " + std::to_string(status);
  const std::string said = BodyReason(body);
  if (status == 401 && settings_.token.empty()) {
    return "the hub asks for a token (" + code + "); give it in QXR_HUB_TOKEN_FILE";
  }
  if (status == 401) return "the hub refused this token (" + code + ")";
  if (status == 403) return "the token may not query this hub (" + code + ")";
  if (status == 413) return "the hub refused the request as too large (" + code + ")";
  if (status == 429) {
    return "the hub is busy with this token's other requests (" + code + "); try again shortly";
  }
  if (status >= 500) return "the hub failed (" + code + ")" + (said.empty() ? "" : ": " + said);
  return "the hub answered " + code + (said.empty() ? "" : ": " + said);
}

bool RemoteHubLink::MayQuery() const {
  if (may_query_) return *may_query_;
  StatusOr<HttpReply> res = transport_->Get("/v1/authorization");
  if (!res.ok()) {
    failure_ = res.status().message();
    broken_ = true;
    may_query_ = true;
  } else if (res->status == 401 || res->status == 403) {
    failure_ = DescribeStatus(res->status, res->body);
    may_query_ = false;
  } else if (res->status == 200 && !MaySendStatements(res->body)) {
    failure_ = "the token may have the hub run commands, not send statements of its own (role run)";
    may_query_ = false;
  } else {
    if (res->status != 200) {
      failure_ = DescribeStatus(res->status, res->body);
      broken_ = true;
    }
    may_query_ = true;
  }
  return *may_query_;
}

namespace {

// Hands a run's stream to its reader as it comes; the body of any other
// answer is gathered as usual.
class StreamToReader : public BodySink {
 public:
  explicit StreamToReader(RunStreamReader& reader) : reader_(reader) {}
  bool Wants(int status) override { return status == 200; }
  Status Take(std::string_view piece) override { return reader_.Feed(piece); }

 private:
  RunStreamReader& reader_;
};

}  // namespace

HubRunner::Answer RemoteHubLink::Run(std::string_view request, RunStreamReader& reader) {
  Answer answer;
  StreamToReader sink(reader);
  // A hub whose run workers and queue are all taken says when to ask again;
  // it is asked again while --timeout allows, since the run never began.
  const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
  StatusOr<HttpReply> res = Status::Failed("not asked");
  for (;;) {
    res = transport_->Exchange("POST", "/v1/run", request, "application/json", &sink);
    if (!res.ok() || res->status != 503 || res->retry_after < 0) break;
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(res->retry_after);
    if (again >= deadline) break;
    std::this_thread::sleep_until(again);
  }
  if (!res.ok()) {
    answer.reason = res.status().message();
    return answer;
  }
  if (res->status == 404 || res->status == 405) {
    answer.kind = Answer::Kind::kNotOffered;
    answer.reason = DescribeStatus(res->status, res->body);
    return answer;
  }
  if (res->status == 401 || res->status == 403) {
    answer.kind = Answer::Kind::kRefused;
    answer.reason = DescribeStatus(res->status, res->body);
    return answer;
  }
  if (res->status != 200) {
    answer.reason = DescribeStatus(res->status, res->body);
    return answer;
  }
  if (!reader.ended()) {
    answer.reason = "its answer ended before the end of the run";
    return answer;
  }
  answer.kind = Answer::Kind::kStreamed;
  return answer;
}

HubAnswer RemoteHubLink::Run(std::string_view statement) {
  HubAnswer answer;
  answer.status = static_cast<int>(QXR_STATUS_HUB_UNREACHABLE);
  if (broken_) return answer;
  StatusOr<HttpReply> res = transport_->Post("/soap", Hub::EncodeSelectRequest(statement));
  if (!res.ok()) {
    failure_ = res.status().message();
    return answer;
  }
  if (res->status != 200) {
    failure_ = DescribeStatus(res->status, res->body);
    return answer;
  }
  Status envelope = Hub::CheckReply(res->body);
  if (!envelope.ok()) {
    failure_ = "its answer is no reply envelope (" + envelope.message() + ")";
    return answer;
  }
  answer.status = 0;
  answer.fault = Hub::FaultReason(res->body).value_or("");
  answer.reply = std::move(res->body);
  return answer;
}

}  // namespace Host
}  // namespace QXR

// The module's one entry (remote_link_module.h); nothing may escape it.
extern "C" __attribute__((visibility("default"))) QXR::Host::HubLink* QxrNewRemoteHubLink(
    const QXR::Host::HubAddress* address, const QXR::Host::RemoteSettings* settings) noexcept {
  try {
    std::unique_ptr<QXR::Host::HubTransport> transport =
        QXR::Host::NewHubTransport(*address, *settings);
    if (!transport) return nullptr;
    return std::make_unique<QXR::Host::RemoteHubLink>(*address, *settings, std::move(transport))
        .release();
  } catch (...) {
    return nullptr;
  }
}

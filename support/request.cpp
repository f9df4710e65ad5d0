// Copyright the qxr authors.
// Bounded writers and quoting.
#include "support/request.h"

#include <cstring>

#include "support/trace.h"

// Quotes values for statements and writes texts into the request buffer, which callers pass as a
// pointer to its char pointer. The writers check pointers and lengths first and leave the copying
// to Put, which checks no bounds itself. When a statement does not fit, WriteStatement and
// AppendStatement trace an error, put a TooLongReference in the buffer and return false, so the
// buffer then holds a message in place of the statement.
QXR_TRACE_UNIT();

namespace QXR {

void AppendQuoted(std::string& out, std::string_view value) {
  // Runs of characters that stand as they are go in whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\'' && c != '&' && c != '<' && c != '>') continue;
    // For "a&b" this copies "a" at i = 1 and plain becomes 2; the append after the loop adds "b".
    out.append(value.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\'':
        out.append("''");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      default:
        out.append("&gt;");
    }
  }
  out.append(value.data() + plain, value.size() - plain);
}

std::string Quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  AppendQuoted(out, value);
  return out;
}

std::size_t RequestLength(char* const* request) {
  if (request == nullptr || *request == nullptr) return 0;
  // With no NUL found the answer is QXR_REQUEST_MAX, one more than kRequestTextMax, which lets
  // AppendStatement recognize an unterminated buffer.
  const void* nul = std::memchr(*request, '\0', QXR_REQUEST_MAX);
  return nul == nullptr ? QXR_REQUEST_MAX
                        : static_cast<std::size_t>(static_cast<const char*>(nul) - *request);
}

void ClearRequest(char** request) {
  if (request != nullptr && *request != nullptr) (*request)[0] = '\0';
}

namespace {

// The caller must ensure that at + text.size() is at most kRequestTextMax, so that the terminator
// still lands inside the buffer.
void Put(char** request, std::size_t at, std::string_view text) {
  // An empty view may carry a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(*request + at, text.data(), text.size());
  (*request)[at + text.size()] = '\0';
}

}  // namespace

std::string TooLongReference(std::string_view value, std::size_t limit) {
  std::string ref("017E@S@2@");
  ref.append(value.substr(0, kTooLongQuoteMax));
  ref.push_back('@');
  ref.append(std::to_string(limit));
  return ref;
}

bool WriteStatement(char** request, std::string_view text) {
  if (request == nullptr || *request == nullptr) return false;
  if (text.size() > kRequestTextMax) {
    QXR_TRC_SYNC();
    QXR_TRC_ERROR("WriteStatement", "statement of %zu characters does not fit the request buffer",
                  text.size());
    Put(request, 0, TooLongReference(text, kRequestTextMax));
    return false;
  }
  Put(request, 0, text);
  return true;
}

bool AppendStatement(char** request, std::string_view text) {
  if (request == nullptr || *request == nullptr) return false;
  const std::size_t used = RequestLength(request);
  // The first test must come first: with an unterminated buffer the subtraction would wrap around
  // to a huge value. With 8 characters used, 8183 more fit.
  if (used > kRequestTextMax || text.size() > kRequestTextMax - used) {
    QXR_TRC_SYNC();
    QXR_TRC_ERROR("AppendStatement", "statement of %zu characters does not fit the request buffer",
                  used + text.size());
    // The old text is copied out because Put overwrites the buffer it stands in.
    std::string whole(*request, used > kRequestTextMax ? kRequestTextMax : used);
    whole.append(text);
    Put(request, 0, TooLongReference(whole, kRequestTextMax));
    return false;
  }
  Put(request, used, text);
  return true;
}

void WriteReference(char** request, std::string_view reference) {
  if (request == nullptr || *request == nullptr) return;
  if (reference.size() > kRequestTextMax) {
    QXR_TRC_SYNC();
    QXR_TRC_ERROR("WriteReference", "message reference of %zu characters shortened to %zu",
                  reference.size(), kRequestTextMax);
    reference = reference.substr(0, kRequestTextMax);
  }
  Put(request, 0, reference);
}

bool CopyToField(char* field, std::size_t capacity, std::string_view text) {
  // Using >= keeps a byte for the terminator: a field of 5 takes at most 4 characters.
  if (field == nullptr || capacity == 0 || text.size() >= capacity) return false;
  if (!text.empty()) std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

}  // namespace QXR

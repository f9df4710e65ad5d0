// Copyright the qxr authors.
// QXR::String and QXR::CharStar.
#include "support/qxr_string.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace QXR {

// Implements the two text types: CharStar, which holds one malloc'd block, and String, which wraps
// a std::string. String members that take a char pointer check it for null before std::string sees
// it, and the mutating ones return the string itself so that calls can be chained. String::c_str
// passes its bytes and length to this constructor, which copies them, so the copy outlives later
// changes to the string.
CharStar::CharStar(const char* text, std::size_t length)
    : text_(static_cast<char*>(std::malloc(length + 1))) {
  if (text_ == nullptr) throw std::bad_alloc();
  // The guard keeps a null source with length 0 away from memcpy.
  if (length > 0) std::memcpy(text_, text, length);
  text_[length] = '\0';
}

CharStar::~CharStar() { std::free(text_); }

// The source keeps null, which free accepts in its destructor.
CharStar::CharStar(CharStar&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}

CharStar& CharStar::operator=(CharStar&& other) noexcept {
  // Without this test a self-move would free the block and then keep the pointer to it.
  if (this != &other) {
    std::free(text_);
    text_ = std::exchange(other.text_, nullptr);
  }
  return *this;
}

String::String(const char* text) : text_(text != nullptr ? text : "") {}

String::String(const char* text, std::size_t length)
    : text_(text != nullptr ? std::string(text, length) : std::string()) {}

String& String::operator=(const char* text) { return assign(text); }

String& String::assign(const char* text) {
  text_.assign(text != nullptr ? text : "");
  return *this;
}

String& String::assign(const String& other) {
  text_ = other.text_;
  return *this;
}

String& String::append(const char* text) {
  if (text != nullptr) text_.append(text);
  return *this;
}

String& String::append(const String& other) {
  text_.append(other.text_);
  return *this;
}

String& String::append(const char* text, std::size_t length) {
  if (text != nullptr) text_.append(text, length);
  return *this;
}

bool String::operator==(const char* text) const { return text_ == (text != nullptr ? text : ""); }

unsigned String::find(const char* text, unsigned from) const {
  if (text == nullptr) return npos;
  const std::size_t at = text_.find(text, from);
  return at == std::string::npos ? npos : static_cast<unsigned>(at);
}

String String::substr(unsigned position, unsigned length) const {
  // std::string::substr throws when the position is past the end, so such calls must return here.
  if (position >= text_.size()) return String();
  const std::size_t count = length == npos ? std::string::npos : static_cast<std::size_t>(length);
  String result;
  result.text_ = text_.substr(position, count);
  return result;
}

String& String::toUpper() {
  for (char& c : text_) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return *this;
}

String& String::trim() {
  static constexpr char kBlanks[] = " \t\n\r\v\f";
  const std::size_t first = text_.find_first_not_of(kBlanks);
  // Empty or all-blank text has no first kept byte, and substr would throw on npos.
  if (first == std::string::npos) {
    text_.clear();
    return *this;
  }
  const std::size_t last = text_.find_last_not_of(kBlanks);
  // For "  UX.PORT=  " first is 2 and last is 9, so 8 bytes are kept.
  text_ = text_.substr(first, last - first + 1);
  return *this;
}

String operator+(const String& a, const String& b) {
  String result(a);
  result.append(b);
  return result;
}

}  // namespace QXR

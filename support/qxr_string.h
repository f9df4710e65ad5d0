// Copyright the qxr authors.
// QXR::String, the byte-string value type of the support library, and
// QXR::CharStar, an owning char copy of a string that converts to char*.
#ifndef QXR_SUPPORT_QXR_STRING_H_
#define QXR_SUPPORT_QXR_STRING_H_

#include <cstddef>
#include <string>

namespace QXR {

// Owns a NUL-terminated heap copy of a text; converts to a char pointer that
// stays valid for the holder's lifetime. Move-only.
class CharStar {
 public:
  CharStar(const char* text, std::size_t length);
  ~CharStar();
  CharStar(CharStar&& other) noexcept;
  CharStar& operator=(CharStar&& other) noexcept;
  CharStar(const CharStar&) = delete;
  CharStar& operator=(const CharStar&) = delete;

  operator char*() const { return text_; }  // NOLINT: converts by design
  char* get() const { return text_; }

 private:
  char* text_;
};

// A text of bytes; may hold NUL bytes, though texts built from char pointers
// end at their first NUL.
class String {
 public:
  static constexpr unsigned npos = 0xFFFFFFFFu;

  String() = default;
  String(const char* text);  // NOLINT: implicit by design; null reads as ""
  String(const char* text, std::size_t length);
  String(const String& other) = default;
  String& operator=(const String& other) = default;
  String& operator=(const char* text);

  String& assign(const char* text);
  String& assign(const String& other);
  String& append(const char* text);
  String& append(const String& other);
  String& append(const char* text, std::size_t length);

  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator==(const String& other) const { return text_ == other.text_; }
  bool operator!=(const String& other) const { return text_ != other.text_; }

  // Position of the first occurrence of `text` at or after `from`, or npos.
  unsigned find(const char* text, unsigned from = 0) const;
  // Up to `length` bytes from `position` (npos: to the end). A position past
  // the end gives an empty string.
  String substr(unsigned position, unsigned length = npos) const;
  unsigned length() const { return static_cast<unsigned>(text_.size()); }
  bool empty() const { return text_.empty(); }

  // ASCII letters to upper case, in place.
  String& toUpper();
  // Removes blanks, tabs, line ends, vertical tabs and form feeds at both ends.
  String& trim();

  // An owning char copy, NUL-terminated.
  CharStar c_str() const { return CharStar(text_.data(), text_.size()); }
  // Borrowed view, valid until the string changes.
  const char* data() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

String operator+(const String& a, const String& b);

}  // namespace QXR

#endif  // QXR_SUPPORT_QXR_STRING_H_

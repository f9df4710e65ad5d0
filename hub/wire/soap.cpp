// Copyright the qxr authors.
// SOAP envelopes of hub requests and replies. Documents are parsed by pugixml
// without its entity expansion, so that this file decodes references itself
// and can refuse a bare "&" or an unknown entity that pugixml would let pass.
#include "hub/wire/soap.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <pugixml.hpp>
#include <utility>

#include "support/utf8.h"

namespace QXR {
namespace Hub {
namespace {

// No DTD processing beyond noticing one (so that it can be refused), no
// entity expansion (done strictly below), blanks kept because a value may be
// nothing but blanks.
// As a fragment, so that text outside the document element is kept as
// nodes of the document, which are then refused: parsed as a whole
// document, the text would be dropped without a word.
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                                 pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_fragment;

const char* LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

bool HasLocalName(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && name == LocalName(node.name());
}

pugi::xml_node FirstChildElement(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (HasLocalName(c, name)) return c;
  }
  return pugi::xml_node();
}

// Text as XML character data. Carriage returns and other control characters
// go as references so that line-end normalisation on the far side cannot
// change them; NUL goes as "&#0;", which the decoder refuses rather than cut
// the value there. This table is the one place that says which bytes are
// written differently and how: what is counted and what is written both
// read it.
struct Escapes {
  char text[256][7] = {};  // a byte's escape, NUL-ended; empty: as it stands
  // strlen of `text`, in character data and in an attribute value
  unsigned char in_text[256] = {};
  unsigned char in_attribute[256] = {};
  constexpr Escapes() {
    const auto set = [this](unsigned c, const char* escape, bool attribute_only) {
      unsigned char n = 0;
      for (; escape[n] != '\0'; ++n) text[c][n] = escape[n];
      in_attribute[c] = n;
      in_text[c] = attribute_only ? 0 : n;
    };
    set('&', "&amp;", false);
    set('<', "&lt;", false);
    set('>', "&gt;", false);
    set('"', "&quot;", true);
    for (unsigned c = 0; c < 0x20; ++c) {
      if (c == '\t' || c == '\n') continue;
      const char reference[] = {'&',
                                '#',
                                static_cast<char>(c < 10 ? '0' + c : '0' + c / 10),
                                static_cast<char>(c < 10 ? ';' : '0' + c % 10),
                                static_cast<char>(c < 10 ? '\0' : ';'),
                                '\0'};
      set(c, reference, false);
    }
  }
};
constexpr Escapes kEscapes;

// The size of each byte's escape (0: it stands as itself).
const unsigned char* EscapeSizes(bool in_attribute) {
  return in_attribute ? kEscapes.in_attribute : kEscapes.in_text;
}

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of the eight bytes of `word` is zero.
constexpr bool HasZeroByte(std::uint64_t word) {
  return ((word - kEachByte) & ~word & kHighBits) != 0;
}

// Whether one of the eight bytes of `word` may have an escape in character
// data: a control character, '&', '<' or '>'. Says yes for tab and line feed
// too; the bytes of such a word are then looked up one by one.
constexpr bool MayNeedEscape(std::uint64_t word) {
  const bool control = ((word - kEachByte * 0x20) & ~word & kHighBits) != 0;
  // '<' and '>' differ in one bit only.
  return control || HasZeroByte(word ^ (kEachByte * '&')) ||
         HasZeroByte((word | (kEachByte * 0x02)) ^ (kEachByte * '>'));
}

// The word test above stands for the table: every byte that has an escape
// in character data is one that it finds.
constexpr bool WordTestFindsEveryEscape() {
  for (unsigned c = 0; c < 256; ++c) {
    if (kEscapes.in_text[c] != 0 && !MayNeedEscape(kEachByte * c)) return false;
  }
  return true;
}
static_assert(WordTestFindsEveryEscape(), "MayNeedEscape misses a byte that the table escapes");

// What WriteEscapedText writes for `text`, in bytes. Character data is read
// eight bytes at a step where none of them may need an escape.
std::size_t EscapedSize(std::string_view text, bool in_attribute = false) {
  const unsigned char* sizes = EscapeSizes(in_attribute);
  std::size_t extra = 0;
  std::size_t at = 0;
  const auto count = [&](std::size_t end) {
    for (; at < end; ++at) {
      const unsigned n = sizes[static_cast<unsigned char>(text[at])];
      extra += n != 0 ? n - 1 : 0;
    }
  };
  if (!in_attribute) {
    while (at + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      if (MayNeedEscape(word)) {
        count(at + 8);
      } else {
        at += 8;
      }
    }
  }
  count(text.size());
  return text.size() + extra;
}

// Writes `text` escaped at `out`, which has room for EscapedSize(text)
// bytes; answers the end of what it wrote. Runs of plain characters are
// copied whole.
char* WriteEscapedText(char* out, std::string_view text, bool in_attribute = false) {
  const unsigned char* sizes = EscapeSizes(in_attribute);
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned n = sizes[c];
    if (n == 0) continue;
    std::memcpy(out, text.data() + plain, i - plain);
    out += i - plain;
    std::memcpy(out, kEscapes.text[c], n);
    out += n;
    plain = i + 1;
  }
  std::memcpy(out, text.data() + plain, text.size() - plain);
  return out + (text.size() - plain);
}

void AppendEscapedText(std::string& out, std::string_view text, bool in_attribute = false) {
  const std::size_t at = out.size();
  out.resize(at + EscapedSize(text, in_attribute));
  WriteEscapedText(out.data() + at, text, in_attribute);
}

// The character of the UTF-8 sequence at `text[at]` and its length in
// bytes; length 0 when no well-formed sequence starts there (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate,
// past U+10FFFF).
struct Utf8Char {
  std::uint32_t cp = 0;
  std::size_t length = 0;
};
Utf8Char Utf8At(std::string_view text, std::size_t at) {
  const Utf8Sequence seq = Utf8SequenceAt(text, at);
  if (!seq.valid) return {};
  return {static_cast<std::uint32_t>(seq.code_point), seq.length};
}

// Whether `text` can stand as XML character data as it is: UTF-8 that is
// well-formed, holding no character that XML excludes (the control
// characters but tab, line feed and carriage return; U+FFFE and U+FFFF).
// Eight bytes at a step while they are printable ASCII.
bool IsXmlText(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      const bool control = ((word - kEachByte * 0x20) & ~word & kHighBits) != 0;
      if (!control && (word & kHighBits) == 0) {
        at += 8;
        continue;
      }
    }
    const Utf8Char ch = Utf8At(text, at);
    if (ch.length == 0) return false;
    if (ch.cp < 0x20 && ch.cp != '\t' && ch.cp != '\n' && ch.cp != '\r') return false;
    if (ch.cp == 0xFFFE || ch.cp == 0xFFFF) return false;
    at += ch.length;
  }
  return true;
}

// A value that is no XML text goes as the hex digits of its bytes in an
// element marked with this attribute; decoding gives back every byte.
constexpr std::string_view kHexAttribute = " encoding=\"hex\"";
constexpr char kHexDigits[] = "0123456789abcdef";

char* WriteHex(char* out, std::string_view bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 0x0F];
  }
  return out;
}

// A text for a message (a fault's reason) that XML can carry: each byte
// that cannot stand as XML text written visibly as \xNN.
std::string AsXmlText(std::string_view text) {
  if (IsXmlText(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = Utf8At(text, at);
    const bool fits = ch.length > 0 &&
                      (ch.cp >= 0x20 || ch.cp == '\t' || ch.cp == '\n' || ch.cp == '\r') &&
                      ch.cp != 0xFFFE && ch.cp != 0xFFFF;
    if (fits) {
      out.append(text.substr(at, ch.length));
      at += ch.length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at]);
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
    ++at;
  }
  return out;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of one hex or decimal digit; -1 when `d` is none.
int DigitValue(char d, bool hex) {
  if (d >= '0' && d <= '9') return d - '0';
  if (hex && d >= 'a' && d <= 'f') return d - 'a' + 10;
  if (hex && d >= 'A' && d <= 'F') return d - 'A' + 10;
  return -1;
}

// Appends the character of the numeric reference `ref` ("#65", "#x41").
Status DecodeCharacterReference(std::string_view ref, std::string& out) {
  const bool hex = ref[1] == 'x';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return Status::Failed("an empty character reference");
  std::uint32_t cp = 0;
  for (char d : digits) {
    const int v = DigitValue(d, hex);
    if (v < 0) return Status::Failed("a malformed character reference &" + std::string(ref) + ";");
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    if (cp > 0x10FFFF) break;
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return Status::Failed("a character reference to a character that text cannot hold: &" +
                          std::string(ref) + ";");
  }
  AppendUtf8(out, cp);
  return Status::Ok();
}

// Appends what the reference `ref` (the text between '&' and ';') stands for.
Status DecodeReference(std::string_view ref, std::string& out) {
  static constexpr struct {
    std::string_view name;
    char ch;
  } kPredefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& entity : kPredefined) {
    if (ref == entity.name) {
      out += entity.ch;
      return Status::Ok();
    }
  }
  if (ref.size() >= 2 && ref[0] == '#') return DecodeCharacterReference(ref, out);
  return Status::Failed("an unknown entity &" + std::string(ref) + ";");
}

// Decodes the references of raw character data: the five predefined
// entities and numeric character references. Anything else after "&" is not
// well-formed.
Status DecodeReferences(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t semi = amp + 1;
    while (semi < raw.size() &&
           (std::isalnum(static_cast<unsigned char>(raw[semi])) != 0 || raw[semi] == '#')) {
      ++semi;
    }
    if (semi >= raw.size() || raw[semi] != ';' || semi == amp + 1) {
      return Status::Failed("a bare '&' that starts no reference");
    }
    Status s = DecodeReference(raw.substr(amp + 1, semi - amp - 1), out);
    if (!s.ok()) return s;
    i = semi + 1;
  }
  return Status::Ok();
}

// Appends a text node's content: references decoded; re-escaped when it
// stands inside a child element (`nested`), so that the tags kept around it
// stay markup.
Status RenderText(const pugi::xml_node& node, bool nested, std::string& scratch, std::string& out) {
  scratch.clear();
  if (node.type() == pugi::node_pcdata) {
    Status s = DecodeReferences(node.value(), scratch);
    if (!s.ok()) return s;
  } else {
    scratch = node.value();
  }
  if (nested) {
    AppendEscapedText(out, scratch);
  } else {
    out += scratch;
  }
  return Status::Ok();
}

// Appends an element's start tag with its attributes re-escaped.
Status RenderStartTag(const pugi::xml_node& node, std::string& scratch, std::string& out) {
  out += '<';
  out += node.name();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    scratch.clear();
    Status s = DecodeReferences(a.value(), scratch);
    if (!s.ok()) return s;
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscapedText(out, scratch, /*in_attribute=*/true);
    out += '"';
  }
  out += '>';
  return Status::Ok();
}

void RenderEndTag(const pugi::xml_node& node, std::string& out) {
  out += "</";
  out += node.name();
  out += '>';
}

// Writes the content of `parent` as it stands between its tags: text with
// references decoded, child elements written back as tags around their
// re-escaped content. Iterative, so that deeply nested input cannot exhaust
// the stack.
Status RenderContent(const pugi::xml_node& parent, std::string& out) {
  pugi::xml_node node = parent.first_child();
  int depth = 0;  // elements open below `parent`
  std::string scratch;
  while (node) {
    const pugi::xml_node_type type = node.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      Status s = RenderText(node, depth > 0, scratch, out);
      if (!s.ok()) return s;
    } else if (type == pugi::node_element) {
      Status s = RenderStartTag(node, scratch, out);
      if (!s.ok()) return s;
      if (node.first_child()) {
        ++depth;
        node = node.first_child();
        continue;
      }
      RenderEndTag(node, out);
    }
    // Next node: the sibling, or climb, closing elements, until one has one.
    while (!node.next_sibling() && depth > 0) {
      node = node.parent();
      --depth;
      RenderEndTag(node, out);
    }
    node = node.next_sibling();
  }
  return Status::Ok();
}

// Checks the references of every text and attribute value, so that a reply
// or request with a bare "&" anywhere is refused, not only where a value is
// read.
Status CheckReferences(const pugi::xml_node& root) {
  std::string scratch;
  pugi::xml_node node = root;
  while (node) {
    scratch.clear();
    if (node.type() == pugi::node_pcdata) {
      Status s = DecodeReferences(node.value(), scratch);
      if (!s.ok()) return s;
    }
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      scratch.clear();
      Status s = DecodeReferences(a.value(), scratch);
      if (!s.ok()) return s;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
  return Status::Ok();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends the value of a column's element: its bytes from the hex digits
// of an element marked encoding="hex" (a value that is no XML text), else
// its content as it stands (RenderContent).
Status RenderValue(const pugi::xml_node& element, std::string& out) {
  const pugi::xml_attribute encoding = element.attribute("encoding");
  if (!encoding) return RenderContent(element, out);
  if (std::string_view(encoding.value()) != "hex") {
    return Status::Failed(std::string("a value in the encoding ") + encoding.value() +
                          ", which is not known");
  }
  std::string digits;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_pcdata) return Status::Failed("a hex value holds markup");
    digits += c.value();
  }
  if (digits.size() % 2 != 0) return Status::Failed("a hex value of an odd count of digits");
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    const int hi = DigitValue(digits[k], true);
    const int lo = DigitValue(digits[k + 1], true);
    if (hi < 0 || lo < 0) return Status::Failed("a hex value holds other characters");
    // As for a reference to NUL: a value cut at its NUL would be another.
    if (hi == 0 && lo == 0) return Status::Failed("a hex value holds a NUL byte");
    out += static_cast<char>(hi * 16 + lo);
  }
  return Status::Ok();
}

bool IsNil(const pugi::xml_node& element) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (std::string_view(LocalName(a.name())) == "nil") {
      const std::string_view v = a.value();
      return v == "true" || v == "1";
    }
  }
  return false;
}

// A parsed envelope: the document and its Body element.
struct Envelope {
  std::unique_ptr<pugi::xml_document> doc;
  pugi::xml_node body;
};

// Parses `text` (a "request" or a "reply", as `what` says) and finds the
// envelope's Body. Refuses what pugixml lets pass but is no XML document:
// NUL bytes, text around the document element, a second document element,
// and any document type declaration.
StatusOr<Envelope> ParseEnvelope(std::string_view text, const char* what) {
  const std::string prefix = std::string(what) + " is not XML: ";
  if (text.find('\0') != std::string_view::npos)
    return Status::Failed(prefix + "it holds a NUL byte");
  Envelope env;
  env.doc = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed =
      env.doc->load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
  if (!parsed) return Status::Failed(prefix + parsed.description());

  std::size_t first = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") first = 3;  // byte order mark
  while (first < text.size() && IsBlank(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && IsBlank(text[last - 1])) --last;
  if (first >= last || text[first] != '<' || text[last - 1] != '>') {
    return Status::Failed(prefix + "text outside the document element");
  }
  pugi::xml_node root;
  for (pugi::xml_node c = env.doc->first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_doctype) {
      return Status::Failed(std::string(what) +
                            " holds a document type declaration, which is not accepted");
    }
    // Between the declaration, comments and the document element only
    // blanks may stand.
    if (c.type() == pugi::node_cdata ||
        (c.type() == pugi::node_pcdata &&
         !std::all_of(c.value(), c.value() + std::strlen(c.value()), IsBlank))) {
      return Status::Failed(prefix + "text outside the document element");
    }
    if (c.type() == pugi::node_element) {
      if (root) return Status::Failed(prefix + "more than one document element");
      root = c;
    }
  }
  Status checked = CheckReferences(root);
  if (!checked.ok()) return Status::Failed(prefix + checked.message());
  if (!HasLocalName(root, "Envelope") || !(env.body = FirstChildElement(root, "Body"))) {
    return Status::Failed(std::string(what) + " is not a SOAP envelope");
  }
  return StatusOr<Envelope>(std::move(env));
}

// The fault's reason when the body holds a Fault element.
std::optional<Status> FaultOf(const pugi::xml_node& body) {
  const pugi::xml_node fault = FirstChildElement(body, "Fault");
  if (!fault) return std::nullopt;
  std::string reason;
  const pugi::xml_node faultstring = FirstChildElement(fault, "faultstring");
  if (faultstring) {
    Status s = RenderContent(faultstring, reason);
    if (!s.ok()) return Status::Failed("fault reply is not readable: " + s.message());
  }
  if (reason.empty()) reason = "the hub answered with a fault that gives no reason";
  return Status::Failed(reason);
}

// An XML name standing for `column`: every byte that is not an ASCII
// letter, digit, '_', '-' or '.' becomes '_', and a name that could not
// start with its first byte gets '_' in front, so the name is as long as
// the column's or one byte longer. Beyond ASCII the characters a name may
// hold differ between the editions of XML and between parsers; the names
// of the hub's columns are ASCII, and a reply is read by position. A colon
// would read as a namespace prefix, so it goes too.
bool NeedsNamePrefix(std::string_view column) {
  return column.empty() || (column[0] >= '0' && column[0] <= '9') || column[0] == '-' ||
         column[0] == '.' || static_cast<unsigned char>(column[0]) >= 0x80;
}

std::size_t ElementNameSize(std::string_view column) {
  return column.size() + (NeedsNamePrefix(column) ? 1 : 0);
}

// Whether a byte may stand in an XML name (the name's first aside).
struct NameBytes {
  bool ok[256] = {};
  constexpr NameBytes() {
    for (unsigned c = 0; c < 256; ++c) {
      ok[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    }
  }
};
constexpr NameBytes kNameBytes;

// Writes the name at `out`, which has room for ElementNameSize(column)
// bytes.
char* WriteElementName(char* out, std::string_view column) {
  if (NeedsNamePrefix(column)) *out++ = '_';
  for (char ch : column) *out++ = kNameBytes.ok[static_cast<unsigned char>(ch)] ? ch : '_';
  return out;
}

bool IsHostAddressColumn(std::string_view column) {
  static constexpr std::string_view kName = "HOSTADDR";
  if (column.size() != kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = column[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kName[i]) return false;
  }
  return true;
}

constexpr std::string_view kNameOpen = "<NM>";
constexpr std::string_view kNameClose = "</NM>";

// A HOSTADDR value as it is written: its "<NM>name</NM>" part as a real
// element. The part is the text between the first "<NM>" and the first
// "</NM>" behind it, taken only when the first "</NM>" of the value lies
// behind the first "<NM>" and the name holds nothing that decoding would
// write differently; otherwise the whole value goes as text (`before`),
// which decodes back unchanged.
struct HostAddressParts {
  std::string_view before;
  std::string_view name;
  std::string_view after;
  bool element = false;
};

HostAddressParts SplitHostAddress(std::string_view value) {
  HostAddressParts parts;
  parts.before = value;
  const std::size_t open = value.find(kNameOpen);
  const std::size_t close = value.find(kNameClose);
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return parts;
  }
  const std::string_view name =
      value.substr(open + kNameOpen.size(), close - open - kNameOpen.size());
  for (char ch : name) {
    if (ch == '<' || ch == '>' || ch == '&' || static_cast<unsigned char>(ch) < 0x20) return parts;
  }
  parts.before = value.substr(0, open);
  parts.name = name;
  parts.after = value.substr(close + kNameClose.size());
  parts.element = true;
  return parts;
}

// What EncodeRows writes, counted before it writes it, and whether any
// text in it needs an escape (most replies have none: their texts are then
// copied whole).
struct EnvelopeSize {
  std::size_t bytes = 0;
  bool escapes = false;
  bool hex = false;  // some value is no XML text and goes as hex
  void Add(std::size_t n) { bytes += n; }
  void AddText(std::string_view text) {
    const std::size_t n = EscapedSize(text);
    bytes += n;
    escapes = escapes || n != text.size();
  }
  void AddHostAddress(std::string_view value) {
    const HostAddressParts parts = SplitHostAddress(value);
    if (!parts.element) return AddText(value);
    AddText(parts.before);
    Add(kNameOpen.size() + parts.name.size() + kNameClose.size());
    AddText(parts.after);
  }
};

char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// `escapes`: whether any text of the envelope needs one (EnvelopeSize).
char* WriteText(char* out, std::string_view text, bool escapes) {
  return escapes ? WriteEscapedText(out, text) : Put(out, text);
}

char* WriteHostAddress(char* out, std::string_view value, bool escapes) {
  const HostAddressParts parts = SplitHostAddress(value);
  if (!parts.element) return WriteText(out, value, escapes);
  out = WriteText(out, parts.before, escapes);
  out = Put(out, kNameOpen);
  out = Put(out, parts.name);
  out = Put(out, kNameClose);
  return WriteText(out, parts.after, escapes);
}

}  // namespace

bool StatementTextIsItself(std::string_view statement) {
  // One library search per byte that makes a difference: each reads the
  // text many bytes at a step.
  for (const char special : {'&', '<', '\r', '\0'}) {
    if (std::memchr(statement.data(), special, statement.size()) != nullptr) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kRequestHead = "<Envelope><Body><Select><Statement>";
constexpr std::string_view kRequestTail = "</Statement></Select></Body></Envelope>";

// Text without markup, line-end normalisation or NUL, its references
// decoded: what a request envelope around it carries. nullopt for any other
// text and for a reference that is not well-formed; the parser's way then
// decides, and words the error.
std::optional<std::string> PlainStatementText(std::string_view statement) {
  const bool plain = std::none_of(statement.begin(), statement.end(),
                                  [](char c) { return c == '<' || c == '\r' || c == '\0'; });
  if (!plain) return std::nullopt;
  std::string text;
  text.reserve(statement.size());
  if (!DecodeReferences(statement, text).ok()) return std::nullopt;
  return text;
}

StatusOr<std::string> ParseSelectRequest(std::string_view envelope) {
  StatusOr<Envelope> env = ParseEnvelope(envelope, "request");
  if (!env.ok()) return env.status();
  const pugi::xml_node select = FirstChildElement(env->body, "Select");
  const pugi::xml_node statement =
      select ? FirstChildElement(select, "Statement") : pugi::xml_node();
  if (!statement) return Status::Failed("request is not a Select envelope");
  std::string text;
  for (pugi::xml_node c = statement.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      return Status::Failed(std::string("request statement holds markup <") + c.name() +
                            ">; its text must have '<' written as &lt;");
    }
    if (c.type() == pugi::node_cdata) {
      text += c.value();
    } else if (c.type() == pugi::node_pcdata) {
      Status s = DecodeReferences(c.value(), text);
      if (!s.ok()) return Status::Failed("request statement is not XML text: " + s.message());
    }
  }
  return text;
}

}  // namespace

StatusOr<std::string> DecodeStatementText(std::string_view statement) {
  if (std::optional<std::string> text = PlainStatementText(statement)) return std::move(*text);
  return ParseSelectRequest(EncodeSelectRequest(statement));
}

std::string EncodeSelectRequest(std::string_view statement) {
  std::string out;
  out.reserve(kRequestHead.size() + statement.size() + kRequestTail.size());
  out += kRequestHead;
  out += statement;
  out += kRequestTail;
  return out;
}

StatusOr<std::string> DecodeSelectRequest(std::string_view envelope) {
  // An envelope just as EncodeSelectRequest writes it, around plain text,
  // carries that text (as DecodeStatementText reads it): no parser needed.
  // Any other envelope takes the parser's way.
  const std::size_t frame = kRequestHead.size() + kRequestTail.size();
  if (envelope.size() >= frame && envelope.substr(0, kRequestHead.size()) == kRequestHead &&
      envelope.substr(envelope.size() - kRequestTail.size()) == kRequestTail) {
    std::optional<std::string> text =
        PlainStatementText(envelope.substr(kRequestHead.size(), envelope.size() - frame));
    if (text) return std::move(*text);
  }
  return ParseSelectRequest(envelope);
}

namespace {

constexpr std::string_view kRowsHead = "<Envelope><Body><SelectResponse>";
constexpr std::string_view kRowsTail = "</SelectResponse></Body></Envelope>";
constexpr std::string_view kNilTail = " nil=\"true\"/>";
constexpr std::string_view kRowOpen = "<ROW>";
constexpr std::string_view kRowClose = "</ROW>";

// A column as its elements name it: its end tag "</NAME>", whose "NAME>"
// also ends the start tag.
struct ColumnTag {
  std::string end;
  bool host_address = false;

  void Make(std::string_view column) {
    const std::size_t size = ElementNameSize(column) + 3;
    // Most names are short: made on the stack and copied in once.
    char shortened[32];
    if (size > sizeof shortened) end.resize(size);
    char* const first = size > sizeof shortened ? end.data() : shortened;
    char* at = first;
    *at++ = '<';
    *at++ = '/';
    at = WriteElementName(at, column);
    *at = '>';
    if (first == shortened) end.assign(shortened, size);
    host_address = IsHostAddressColumn(column);
  }
  std::size_t name_size() const { return end.size() - 3; }
  std::string_view start_rest() const { return std::string_view(end).substr(2); }  // "NAME>"
  std::string_view name() const { return std::string_view(end).substr(2, name_size()); }
};

void CountValue(EnvelopeSize& size, const ColumnTag& tag, const Value* value) {
  const std::size_t name = tag.name_size();
  if (value == nullptr || !value->has_value()) return size.Add(1 + name + kNilTail.size());
  size.Add(2 * name + 5);
  if (!IsXmlText(**value)) {
    size.hex = true;
    return size.Add(kHexAttribute.size() + 2 * (*value)->size());
  }
  if (tag.host_address) {
    size.AddHostAddress(**value);
  } else {
    size.AddText(**value);
  }
}

// `hex`: whether some value of the envelope goes as hex (EnvelopeSize).
char* WriteValue(char* out, const ColumnTag& tag, const Value* value, bool escapes, bool hex) {
  *out++ = '<';
  if (value == nullptr || !value->has_value()) return Put(Put(out, tag.name()), kNilTail);
  if (hex && !IsXmlText(**value)) {
    out = Put(Put(out, tag.name()), kHexAttribute);
    *out++ = '>';
    return Put(WriteHex(out, **value), tag.end);
  }
  out = Put(out, tag.start_rest());
  out =
      tag.host_address ? WriteHostAddress(out, **value, escapes) : WriteText(out, **value, escapes);
  return Put(out, tag.end);
}

// The tags of a result's columns; a few live on the stack.
class ColumnTags {
 public:
  explicit ColumnTags(const std::vector<std::string>& columns) {
    if (columns.size() > kOnStack) spilled_.resize(columns.size());
    tags_ = columns.size() > kOnStack ? spilled_.data() : on_stack_;
    size_ = columns.size();
    for (std::size_t i = 0; i < size_; ++i) tags_[i].Make(columns[i]);
  }
  ColumnTags(const ColumnTags&) = delete;
  ColumnTags& operator=(const ColumnTags&) = delete;
  std::size_t size() const { return size_; }
  const ColumnTag& operator[](std::size_t i) const { return tags_[i]; }

 private:
  static constexpr std::size_t kOnStack = 8;
  ColumnTag on_stack_[kOnStack];
  std::vector<ColumnTag> spilled_;
  ColumnTag* tags_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::string EncodeRows(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  std::string out;
  EncodeRowsInto(columns, rows, &out);
  return out;
}

void EncodeRowsInto(const std::vector<std::string>& columns, const std::vector<Row>& rows,
                    std::string* into) {
  const ColumnTags tags(columns);
  // The envelope is written into one allocation of its exact size: it never
  // passes through the doubled sizes of a growing string, so a result that a
  // store charged against a cap needs no more than that cap here.
  EnvelopeSize size;
  size.Add(kRowsHead.size() + kRowsTail.size());
  for (const Row& row : rows) {
    size.Add(kRowOpen.size() + kRowClose.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      CountValue(size, tags[i], i < row.size() ? &row[i] : nullptr);
    }
  }
  std::string& out = *into;
  out.resize(size.bytes);
  char* at = Put(out.data(), kRowsHead);
  for (const Row& row : rows) {
    at = Put(at, kRowOpen);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      at = WriteValue(at, tags[i], i < row.size() ? &row[i] : nullptr, size.escapes, size.hex);
    }
    at = Put(at, kRowClose);
  }
  at = Put(at, kRowsTail);
  assert(at == out.data() + out.size());
  (void)at;
}

std::size_t EncodedEnvelopeBytes() { return kRowsHead.size() + kRowsTail.size(); }

std::size_t EncodedRowBytes() { return kRowOpen.size() + kRowClose.size(); }

std::size_t EncodedValueBytes(std::string_view column, const std::string_view* value) {
  // An element name keeps the length of a column's or puts one '_' in
  // front. A HOSTADDR value is counted as all text: its NM element is
  // shorter than the text form.
  const std::size_t name = column.size() + 1;
  if (value == nullptr) return 1 + name + kNilTail.size();
  if (!IsXmlText(*value)) return 2 * name + 5 + kHexAttribute.size() + 2 * value->size();
  return 2 * name + 5 + EscapedSize(*value);
}

std::string EncodeFault(std::string_view message) {
  std::string out = "<Envelope><Body><Fault><faultcode>Server</faultcode><faultstring>";
  AppendEscapedText(out, AsXmlText(message));
  out += "</faultstring></Fault></Body></Envelope>";
  return out;
}

std::string EncodeResult(const Result& result) {
  if (!result.ok()) return EncodeFault(result.reason);
  return EncodeRows(result.columns, result.rows);
}

namespace {

// A value of a reply read in place: what ScanEncodedRows finds of each.
class EncodedValueVisitor {
 public:
  virtual ~EncodedValueVisitor() = default;
  // Values of a row from this column on are only checked, not decoded.
  virtual int columns() const = 0;
  // A value that is not NULL: the element's name, the value decoded, and
  // the text of its first nested NM element when it has one. False stops.
  virtual bool Take(std::size_t row, int column, std::string_view name, std::string_view value,
                    const std::string_view* nested_name) = 0;
};

bool At(std::string_view text, std::size_t at, std::string_view what) {
  return at <= text.size() && text.size() - at >= what.size() &&
         std::memcmp(text.data() + at, what.data(), what.size()) == 0;
}

// The length of the element name at `at` as EncodeRows writes names (an
// ASCII letter or '_', then letters, digits, '_', '-', '.'); 0 for none.
std::size_t NameLength(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const char first = text[at];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) {
    return 0;
  }
  std::size_t end = at + 1;
  while (end < text.size() && kNameBytes.ok[static_cast<unsigned char>(text[end])]) ++end;
  return end - at;
}

// Bytes that end a plain run of a value's text.
struct ContentStops {
  bool stop[256] = {};
  constexpr ContentStops() {
    stop[static_cast<unsigned char>('<')] = true;
    stop[static_cast<unsigned char>('&')] = true;
    stop[static_cast<unsigned char>('\r')] = true;
    stop[0] = true;
  }
};
constexpr ContentStops kContentStops;

enum class Scan { kRead, kOtherForm, kStopped };

// The content of the element `name` from `at` (behind its start tag) to
// its end tag, which `at` is left behind: the value as the parser's way
// renders it, in `scratch` when it differs from the bytes as they stand.
// Only what that way is sure to read alike is taken: text with well-formed
// references, nested NM elements whose text needs no escape, hex digits;
// anything else (a line end of "\r", a NUL, other markup) is another form.
bool ScanContent(std::string_view text, std::size_t& at, std::string_view name, bool hex,
                 std::string& scratch, std::string_view* value,
                 std::optional<std::string_view>* nested_name) {
  const std::size_t start = at;
  const auto end_tag_at = [&](std::size_t where) {
    return At(text, where, "</") && At(text, where + 2, name) &&
           At(text, where + 2 + name.size(), ">");
  };
  if (hex) {
    const std::size_t end = text.find('<', at);
    if (end == std::string_view::npos || !end_tag_at(end) || (end - at) % 2 != 0) return false;
    scratch.clear();
    for (std::size_t k = at; k < end; k += 2) {
      const int hi = DigitValue(text[k], true);
      const int lo = DigitValue(text[k + 1], true);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      scratch += static_cast<char>(hi * 16 + lo);
    }
    *value = scratch;
    at = end + 3 + name.size();
    return true;
  }
  bool plain = true;     // the value is text[start, at) as it stands
  std::size_t run = at;  // the first byte not yet in `scratch`
  std::string reference;
  for (;;) {
    while (at < text.size() && !kContentStops.stop[static_cast<unsigned char>(text[at])]) ++at;
    if (at >= text.size()) return false;
    const char c = text[at];
    if (c == '&') {
      std::size_t semi = at + 1;
      while (semi < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[semi])) != 0 || text[semi] == '#')) {
        ++semi;
      }
      if (semi >= text.size() || text[semi] != ';' || semi == at + 1) return false;
      if (plain) {
        scratch.assign(text.data() + start, at - start);
        plain = false;
      } else {
        scratch.append(text.data() + run, at - run);
      }
      reference.clear();
      if (!DecodeReference(text.substr(at + 1, semi - at - 1), reference).ok()) return false;
      scratch += reference;
      at = semi + 1;
      run = at;
      continue;
    }
    if (c != '<') return false;  // "\r" or NUL
    if (end_tag_at(at)) {
      if (plain) {
        *value = text.substr(start, at - start);
      } else {
        scratch.append(text.data() + run, at - run);
        *value = scratch;
      }
      at += 3 + name.size();
      return true;
    }
    // A nested NM element of plain text stands as it is written.
    if (!At(text, at, kNameOpen)) return false;
    const std::size_t inner = at + kNameOpen.size();
    const std::size_t close = text.find(kNameClose, inner);
    if (close == std::string_view::npos) return false;
    const std::string_view nested = text.substr(inner, close - inner);
    if (nested.find('<') != std::string_view::npos || EscapedSize(nested) != nested.size() ||
        nested.find('\0') != std::string_view::npos) {
      return false;
    }
    if (nested_name != nullptr && !*nested_name) *nested_name = nested;
    at = close + kNameClose.size();
  }
}

// Reads `reply` in EncodeRows' form, handing its values to `visitor` (none:
// only read).
Scan ScanEncodedRows(std::string_view reply, EncodedValueVisitor* visitor, std::size_t* rows) {
  *rows = 0;
  if (reply.size() < kRowsHead.size() + kRowsTail.size() || !At(reply, 0, kRowsHead) ||
      !At(reply, reply.size() - kRowsTail.size(), kRowsTail)) {
    return Scan::kOtherForm;
  }
  const std::string_view text = reply.substr(0, reply.size() - kRowsTail.size());
  const int wanted = visitor != nullptr ? visitor->columns() : 0;
  std::string scratch;
  std::size_t at = kRowsHead.size();
  while (at < text.size()) {
    if (!At(text, at, kRowOpen)) return Scan::kOtherForm;
    at += kRowOpen.size();
    for (int column = 0;; ++column) {
      if (At(text, at, kRowClose)) {
        at += kRowClose.size();
        break;
      }
      if (at >= text.size() || text[at] != '<') return Scan::kOtherForm;
      const std::size_t name_size = NameLength(text, at + 1);
      if (name_size == 0) return Scan::kOtherForm;
      const std::string_view name = text.substr(at + 1, name_size);
      at += 1 + name_size;
      if (At(text, at, kNilTail)) {
        at += kNilTail.size();
        continue;
      }
      const bool hex = At(text, at, kHexAttribute);
      if (hex) at += kHexAttribute.size();
      if (!At(text, at, ">")) return Scan::kOtherForm;
      ++at;
      std::string_view value;
      std::optional<std::string_view> nested;
      if (!ScanContent(text, at, name, hex, scratch, &value, &nested)) return Scan::kOtherForm;
      if (column < wanted &&
          !visitor->Take(*rows, column, name, value, nested ? &*nested : nullptr)) {
        return Scan::kStopped;
      }
    }
    ++*rows;
  }
  return Scan::kRead;
}

// Hands the values of the first columns to a sink.
class ToSink : public EncodedValueVisitor {
 public:
  ToSink(int columns, EncodedValueSink& sink) : columns_(columns), sink_(sink) {}
  int columns() const override { return columns_; }
  bool Take(std::size_t row, int column, std::string_view, std::string_view value,
            const std::string_view*) override {
    return sink_.Take(row, column, value);
  }

 private:
  int columns_;
  EncodedValueSink& sink_;
};

// Keeps the decoded values in rows.
class IntoRows : public EncodedValueSink {
 public:
  explicit IntoRows(std::vector<Row>& rows) : rows_(rows) {}
  bool Take(std::size_t row, int column, std::string_view value) override {
    rows_[row][static_cast<std::size_t>(column)].emplace(value);
    return true;
  }

 private:
  std::vector<Row>& rows_;
};

// The first nested element `child` of a value named `parent`.
class FirstNested : public EncodedValueVisitor {
 public:
  FirstNested(std::string_view parent, std::string_view child) : parent_(parent), child_(child) {}
  int columns() const override { return INT_MAX; }
  bool Take(std::size_t, int, std::string_view name, std::string_view,
            const std::string_view* nested_name) override {
    if (name != parent_ || nested_name == nullptr || child_ != "NM") return true;
    found_ = std::string(*nested_name);
    return false;
  }
  Value found_;

 private:
  std::string_view parent_;
  std::string_view child_;
};

}  // namespace

std::optional<std::size_t> CountEncodedRows(std::string_view reply) {
  std::size_t rows = 0;
  if (ScanEncodedRows(reply, nullptr, &rows) != Scan::kRead) return std::nullopt;
  return rows;
}

bool ReadEncodedRows(std::string_view reply, int columnCount, EncodedValueSink& sink) {
  ToSink visitor(columnCount, sink);
  std::size_t rows = 0;
  return ScanEncodedRows(reply, &visitor, &rows) == Scan::kRead;
}

StatusOr<std::vector<Row>> DecodeRows(std::string_view reply, int columnCount) {
  if (columnCount < 0) return Status::InvalidArgument("negative column count");
  // A reply as the encoder writes it is read in place, without a document.
  if (const std::optional<std::size_t> count = CountEncodedRows(reply)) {
    std::vector<Row> rows(*count, Row(static_cast<std::size_t>(columnCount)));
    IntoRows into(rows);
    if (ReadEncodedRows(reply, columnCount, into)) return rows;
  }
  StatusOr<Envelope> env = ParseEnvelope(reply, "reply");
  if (!env.ok()) return env.status();
  if (std::optional<Status> fault = FaultOf(env->body)) return *fault;
  pugi::xml_node response;
  for (pugi::xml_node c = env->body.first_child(); c && !response; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) response = c;
  }
  if (!response) return Status::Failed("reply body is empty");

  std::vector<Row> rows;
  for (pugi::xml_node r = response.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element) continue;
    Row row(static_cast<std::size_t>(columnCount));
    std::size_t k = 0;
    for (pugi::xml_node c = r.first_child(); c && k < row.size(); c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (!IsNil(c)) {
        std::string value;
        Status s = RenderValue(c, value);
        if (!s.ok()) return Status::Failed("reply is not XML: " + s.message());
        row[k] = std::move(value);
      }
      ++k;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status CheckReply(std::string_view reply) {
  if (CountEncodedRows(reply)) return Status::Ok();
  StatusOr<Envelope> env = ParseEnvelope(reply, "reply");
  return env.ok() ? Status::Ok() : env.status();
}

std::optional<std::string> FaultReason(std::string_view reply) {
  // Most replies hold rows: they are not parsed a second time.
  if (reply.find("Fault") == std::string_view::npos) return std::nullopt;
  if (CountEncodedRows(reply)) return std::nullopt;
  StatusOr<Envelope> env = ParseEnvelope(reply, "reply");
  if (!env.ok()) return std::nullopt;
  std::optional<Status> fault = FaultOf(env->body);
  if (!fault) return std::nullopt;
  return fault->message();
}

StatusOr<Value> DecodeChildValue(std::string_view reply, std::string_view parent,
                                 std::string_view child) {
  // In a reply as the encoder writes it the values are the only elements
  // that may hold one, and only NM elements: the others take the parser's
  // way.
  static constexpr std::string_view kFramed[] = {"Envelope", "Body", "SelectResponse", "ROW", "NM"};
  if (std::find(std::begin(kFramed), std::end(kFramed), parent) == std::end(kFramed)) {
    FirstNested first(parent, child);
    std::size_t rows = 0;
    if (ScanEncodedRows(reply, &first, &rows) != Scan::kOtherForm) return first.found_;
  }
  StatusOr<Envelope> env = ParseEnvelope(reply, "reply");
  if (!env.ok()) return env.status();
  if (std::optional<Status> fault = FaultOf(env->body)) return *fault;
  // Document-order walk of the body's descendants, without recursion.
  const pugi::xml_node body = env->body;
  pugi::xml_node node = body.first_child();
  while (node) {
    if (HasLocalName(node, parent)) {
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (!HasLocalName(c, child) || IsNil(c)) continue;
        std::string value;
        Status s = RenderValue(c, value);
        if (!s.ok()) return Status::Failed("reply is not XML: " + s.message());
        return Value(std::move(value));
      }
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (!node.next_sibling() && node.parent() != body) node = node.parent();
    node = node.next_sibling();
  }
  return Value();
}

}  // namespace Hub
}  // namespace QXR

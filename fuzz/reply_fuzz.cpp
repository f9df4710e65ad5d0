// Copyright the qxr authors.
// libFuzzer target for the hub reply and request decoding: feeds arbitrary
// bytes to it in memory and checks that what it answers is consistent, and
// that every reply the encoder writes (rows, and a fault of any text) is
// well-formed XML to a strict parser of its own.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/wire/soap.h"

namespace {

bool WellFormed(const std::string& text) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != 0;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the column count, as the plug-in's queries vary it.
  const int columns = size > 0 ? 1 + data[0] % 5 : 1;
  const auto rows = QXR::Hub::DecodeRows(text, columns);
  // A reply that is read in place reads as the parser reads it (behind a
  // blank only the parser takes it).
  if (QXR::Hub::CountEncodedRows(text)) {
    const std::string parsed = " " + std::string(text);
    const auto by_parser = QXR::Hub::DecodeRows(parsed, columns);
    if (rows.ok() != by_parser.ok() || (rows.ok() && *rows != *by_parser)) __builtin_trap();
    if (!QXR::Hub::CheckReply(text).ok() || QXR::Hub::FaultReason(text)) __builtin_trap();
    const auto child = QXR::Hub::DecodeChildValue(text, "HOSTADDR", "NM");
    const auto child_by_parser = QXR::Hub::DecodeChildValue(parsed, "HOSTADDR", "NM");
    if (child.ok() != child_by_parser.ok() || (child.ok() && *child != *child_by_parser)) {
      __builtin_trap();
    }
  }
  if (rows.ok()) {
    for (const QXR::Hub::Row& row : *rows) {
      if (static_cast<int>(row.size()) != columns) __builtin_trap();
    }
    // What decodes must survive a round trip through the encoder.
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) names.push_back("C" + std::to_string(c));
    const std::string encoded = QXR::Hub::EncodeRows(names, *rows);
    if (!WellFormed(encoded)) __builtin_trap();
    const auto again = QXR::Hub::DecodeRows(encoded, columns);
    if (!again.ok() || *again != *rows) __builtin_trap();
    // What the encoder writes is read in place.
    if (QXR::Hub::CountEncodedRows(encoded) != rows->size()) __builtin_trap();
  }
  // The input itself as a value (and as a column name) and as a fault's
  // reason: written well-formed, and a value read back byte for byte.
  const std::string value(text);
  const std::string as_value = QXR::Hub::EncodeRows({value}, {QXR::Hub::Row{value}});
  if (!WellFormed(as_value)) __builtin_trap();
  if (value.find('\0') == std::string::npos) {
    const auto back = QXR::Hub::DecodeRows(as_value, 1);
    if (!back.ok() || back->size() != 1 || (*back)[0][0] != value) __builtin_trap();
  }
  if (!WellFormed(QXR::Hub::EncodeFault(value))) __builtin_trap();
  (void)QXR::Hub::DecodeChildValue(text, "HOSTADDR", "NM");
  const auto statement = QXR::Hub::DecodeSelectRequest(text);
  (void)statement;
  return 0;
}

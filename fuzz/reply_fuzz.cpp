// Copyright the qxr authors.
// libFuzzer target for the hub reply and request decoding: feeds arbitrary
// bytes to it in memory and checks that what it answers is consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the column count, as the plug-in's queries vary it.
  const int columns = size > 0 ? 1 + data[0] % 5 : 1;
  const auto rows = QXR::Hub::DecodeRows(text, columns);
  if (rows.ok()) {
    for (const QXR::Hub::Row& row : *rows) {
      if (static_cast<int>(row.size()) != columns) __builtin_trap();
    }
    // What decodes must survive a round trip through the encoder.
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) names.push_back("C" + std::to_string(c));
    const auto again = QXR::Hub::DecodeRows(QXR::Hub::EncodeRows(names, *rows), columns);
    if (!again.ok() || *again != *rows) __builtin_trap();
  }
  (void)QXR::Hub::DecodeChildValue(text, "HOSTADDR", "NM");
  const auto statement = QXR::Hub::DecodeSelectRequest(text);
  (void)statement;
  return 0;
}

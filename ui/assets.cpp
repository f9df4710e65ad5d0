// Copyright the qxr authors.
// The page's files looked up by name.
#include "ui/assets.h"

#include <array>

#include "ui/embedded.h"

namespace QXR {
namespace Ui {
namespace {

// Answers lookups by file name from a table built once, on first use, out of the embedded files.
// The table holds views into the embedded bytes, not copies, and pairs each with a content type
// that TypeOf picks by case-sensitive name ending. FindAsset and AssetNames both stop at its
// count, so unfilled slots never show.
std::string_view TypeOf(std::string_view name) {
  const auto ends = [&](std::string_view end) {
    return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Made once from the embedded table (which holds few files).
struct Table {
  Table() {
    // Takes at most as many files as the arrays have slots, 8; `names` and `assets` share an
    // index, so resize them together.
    for (std::size_t i = 0; i < kEmbeddedFileCount && i < assets.size(); ++i) {
      names[i] = kEmbeddedFiles[i].name;
      assets[i] = {std::string_view(kEmbeddedFiles[i].bytes, kEmbeddedFiles[i].size),
                   TypeOf(kEmbeddedFiles[i].name)};
      ++count;
    }
  }
  std::array<std::string_view, 8> names{};
  std::array<Asset, 8> assets{};
  std::size_t count = 0;
};

const Table& TheTable() {
  // Built on the first call, thread-safely, and never moved, which keeps the pointers FindAsset
  // returns valid.
  static const Table table;
  return table;
}

}  // namespace

std::vector<std::string_view> AssetNames() {
  const Table& table = TheTable();
  return {table.names.begin(), table.names.begin() + table.count};
}

const Asset* FindAsset(std::string_view name) {
  const Table& table = TheTable();
  if (name.empty()) name = "index.html";
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.names[i] == name) return &table.assets[i];
  }
  return nullptr;
}

}  // namespace Ui
}  // namespace QXR

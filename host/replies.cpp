// Copyright the qxr authors.
// Copy-out of decoded replies into C heap storage for the command.
#include "host/replies.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "hub/wire/soap.h"

namespace QXR {
namespace Host {

namespace {

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Releases a partly built array when an allocation fails halfway, so that a
// failure hands over nothing and leaks nothing.
struct ArrayUnderConstruction {
  char** entries = nullptr;
  std::size_t count = 0;
  ~ArrayUnderConstruction() {
    if (entries == nullptr) return;
    for (std::size_t k = 0; k < count; ++k) std::free(entries[k]);
    std::free(entries);
  }
  char** Release() {
    char** out = entries;
    entries = nullptr;
    return out;
  }
};

// Copies each value of a reply read in place straight into the array.
class IntoArray : public Hub::EncodedValueSink {
 public:
  IntoArray(ArrayUnderConstruction& array, int column_count)
      : array_(array), column_count_(static_cast<std::size_t>(column_count)) {}
  bool Take(std::size_t row, int column, std::string_view value) override {
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    array_.entries[row * column_count_ + static_cast<std::size_t>(column)] = copy;
    return true;
  }

 private:
  ArrayUnderConstruction& array_;
  std::size_t column_count_;
};

}  // namespace

int HandOutRows(std::string_view reply, int column_count, int* row_count, char*** values) {
  *row_count = 0;
  if (column_count < 1) return kReplyUnusable;
  // A reply as the encoder writes it goes from its text to the array in
  // place: no document and no decoded rows beside the copies handed out.
  if (const std::optional<std::size_t> rows = Hub::CountEncodedRows(reply)) {
    if (*rows == 0) return 0;
    if (*rows > static_cast<std::size_t>(INT_MAX / column_count)) return kReplyUnusable;
    ArrayUnderConstruction array;
    const std::size_t total = *rows * static_cast<std::size_t>(column_count);
    array.entries = static_cast<char**>(std::calloc(total, sizeof(char*)));
    if (array.entries == nullptr) return kReplyUnusable;
    array.count = total;
    IntoArray into(array, column_count);
    if (!Hub::ReadEncodedRows(reply, column_count, into)) return kReplyUnusable;
    *values = array.Release();
    *row_count = static_cast<int>(*rows);
    return 0;
  }
  StatusOr<std::vector<Hub::Row>> rows = Hub::DecodeRows(reply, column_count);
  if (!rows.ok()) return kReplyUnusable;
  return HandOutRows(*rows, column_count, row_count, values);
}

int HandOutRows(const std::vector<Hub::Row>& decoded, int column_count, int* row_count,
                char*** values) {
  *row_count = 0;
  if (column_count < 1) return kReplyUnusable;
  const std::vector<Hub::Row>* rows = &decoded;
  if (rows->empty()) return 0;
  // The count crosses the boundary as an int, and so does rows x columns.
  if (rows->size() > static_cast<std::size_t>(INT_MAX / column_count)) return kReplyUnusable;

  std::size_t total = rows->size() * static_cast<std::size_t>(column_count);
  ArrayUnderConstruction array;
  array.entries = static_cast<char**>(std::calloc(total, sizeof(char*)));
  if (array.entries == nullptr) return kReplyUnusable;
  array.count = total;
  std::size_t k = 0;
  for (const Hub::Row& row : *rows) {
    for (int c = 0; c < column_count; ++c, ++k) {
      if (static_cast<std::size_t>(c) >= row.size() || !row[c].has_value()) continue;
      array.entries[k] = CopyText(*row[c]);
      if (array.entries[k] == nullptr) return kReplyUnusable;
    }
  }
  *values = array.Release();
  *row_count = static_cast<int>(rows->size());
  return 0;
}

int HandOutChildValue(std::string_view reply, std::string_view parent, std::string_view child,
                      char** value) {
  StatusOr<Hub::Value> found = Hub::DecodeChildValue(reply, parent, child);
  if (!found.ok()) return kReplyUnusable;
  if (!found->has_value()) {
    *value = nullptr;
    return 0;
  }
  char* copy = CopyText(**found);
  if (copy == nullptr) return kReplyUnusable;
  *value = copy;
  return 0;
}

}  // namespace Host
}  // namespace QXR

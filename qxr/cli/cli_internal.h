// Copyright the qxr authors.
// Helpers shared by the plug-in's units: ownership of a parsed reply, and the
// storing of hub values into the record's fixed fields. Internal.
#ifndef QXR_QXR_CLI_CLI_INTERNAL_H_
#define QXR_QXR_CLI_CLI_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "qxr/cli/qxrcli.h"
#include "support/request.h"

namespace QXR {
namespace Cli {

// Product codes without a configuration of their own, besides the
// operating-system agents of DEF_MGMTAGENTTYPES.
constexpr const char* kNoConfigTypes = "UA,UM";
// Product codes of monitoring servers.
constexpr const char* kHubTypes = "EM,SM";

// True when `code` occurs anywhere inside `list` (a substring test: the empty
// code and single letters of the list count as found).
inline bool ListContains(const char* list, const char* code) {
  return std::string_view(list).find(code != nullptr ? code : "") != std::string_view::npos;
}

// One parsed reply (a values array). Owns the array only when the host handed
// one over (rows >= 1 and a non-null array), and releases it with
// deleteValuesArray when it goes away or on Release().
class ValuesArray {
 public:
  ValuesArray() = default;
  ~ValuesArray() { Release(); }
  ValuesArray(const ValuesArray&) = delete;
  ValuesArray& operator=(const ValuesArray&) = delete;

  // Parses `response` into `columns` columns; answers the host's status.
  int Parse(const char* response, int columns) {
    Release();
    columns_ = columns;
    rows_ = 0;
    values_ = nullptr;
    return parseSoapResponseIntoArray(response, &rows_, columns, &values_);
  }

  int rows() const { return values_ != nullptr && rows_ > 0 ? rows_ : 0; }
  // The value of row r in column c; null entries read as null.
  const char* at(int r, int c) const { return values_[r * columns_ + c]; }
  // The value, or "" for a null entry.
  const char* text(int r, int c) const {
    const char* v = at(r, c);
    return v != nullptr ? v : "";
  }

  void Release() {
    if (values_ != nullptr && rows_ > 0) deleteValuesArray(values_, rows_ * columns_);
    values_ = nullptr;
    rows_ = 0;
  }

 private:
  char** values_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
};

// Stores a value from the hub into a record field. A value that does not fit
// makes the reply unusable: the request buffer receives
// "017E@S@2@<value>@<capacity - 1>", `processed` becomes 'Y' and the answer is
// false; the field keeps its content.
template <std::size_t N>
bool StoreHubValue(char (&field)[N], std::string_view value, char** request, char* processed) {
  if (CopyToField(field, value)) return true;
  WriteReference(request, TooLongReference(value, N - 1));
  if (processed != nullptr) *processed = 'Y';
  return false;
}

// The result that goes with an unusable reply, and its reference.
constexpr int kUnusableReply = 8;
constexpr const char* kUnusableReference = "099E@S";
// The result of a managed system or agent that was not found or was refused.
constexpr int kNotFound = 9;

// Raises a flag to 'Y' (a null flag is left alone).
inline void Raise(char* flag) {
  if (flag != nullptr) *flag = 'Y';
}

// Leaves a message reference and marks the run over.
inline void Fail(char** request, char* processed, std::string_view reference) {
  WriteReference(request, reference);
  Raise(processed);
}

// "<number>@S@2@<parameter>@HP": the two-parameter references whose second
// parameter is the hub's name.
inline std::string HubReference(std::string_view number, std::string_view parameter) {
  std::string reference(number);
  reference.append("@S@2@");
  reference.append(parameter);
  reference.append("@HP");
  return reference;
}

// The HOSTADDR pattern of statements that look for agents on one host:
// "'*<NM>host</NM>*'" with the tags written as entities.
inline void AppendHostPattern(std::string& out, std::string_view hostname) {
  out.append("'*&lt;NM&gt;");
  AppendQuoted(out, hostname);
  out.append("&lt;/NM&gt;*'");
}

// Texts for trace arguments: a null pointer must not reach printf's %s.
inline const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace Cli
}  // namespace QXR

#endif  // QXR_QXR_CLI_CLI_INTERNAL_H_

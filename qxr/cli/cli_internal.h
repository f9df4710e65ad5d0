// Copyright the qxr authors.
// Helpers shared by the plug-in's units: the result codes, the outcome of an
// internal step, the trace scope of an exported function, ownership of a
// parsed reply, and the storing of hub values into the record's fixed
// fields. Internal.
#ifndef QXR_QXR_CLI_CLI_INTERNAL_H_
#define QXR_QXR_CLI_CLI_INTERNAL_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qxr/qxrcli.h"
#include "support/request.h"
#include "support/trace.h"

namespace QXR {
namespace Cli {

// The toolkit's results (qxrcli.h lists them for callers).
enum Result : int {
  kOk = 0,
  kOptionRulesBroken = 1,
  kPrintFailed = 1,
  kAuthorizationRefused = 2,
  kLookupStatus = 5,  // a look-up status of the host, passed through
  kNoOsAgent = 6,
  kComponentError = 7,  // a deployment error, already printed
  kUnusableReply = 8,
  kNotFound = 9,  // a managed system or agent not found or refused
};

// The reference that goes with an unusable reply or a failed exchange.
constexpr const char* kUnusableReference = "099E@S";

// The trace line of a reply that parsed but holds no row.
constexpr const char* kEmptyReply = "parseSoapResponseIntoArray returned 0 rows";

// Product codes without a configuration of their own, besides the
// operating-system agents of DEF_MGMTAGENTTYPES.
constexpr const char* kNoConfigTypes = "UA,UM";
// Product codes of monitoring servers.
constexpr const char* kHubTypes = "EM,SM";

// Raises a flag to 'Y' (a null flag is left alone).
inline void Raise(char* flag) {
  if (flag != nullptr) *flag = 'Y';
}

// What an internal step answers: a result code and whether the step ended
// the run, with the message reference that says why. An exported function
// hands it to the host with Answer() before its exit line is written.
class [[nodiscard]] Outcome {
 public:
  // A result that does not end the run here: success, a look-up status
  // passed through, or the answer of an exported function that has already
  // left its reference.
  Outcome(int code = kOk) : code_(code) {}  // NOLINT: implicit by design

  // Ends the run with `reference`.
  static Outcome Ending(int code, std::string reference) {
    Outcome outcome(code);
    outcome.ends_ = true;
    outcome.reference_ = std::move(reference);
    return outcome;
  }
  // Ends the run; the buffer already holds its reference (a statement that
  // did not fit leaves "017E") or the run ends without one.
  static Outcome Ended(int code) {
    Outcome outcome(code);
    outcome.ends_ = true;
    return outcome;
  }

  int code() const { return code_; }
  bool ok() const { return code_ == kOk && !ends_; }

  // Leaves the reference in the request buffer and raises `processed` when
  // the run ends; answers the code.
  int Answer(char** request, char* processed) const {
    if (ends_) {
      if (!reference_.empty()) WriteReference(request, reference_);
      Raise(processed);
    }
    return code_;
  }

 private:
  int code_;
  bool ends_ = false;
  std::string reference_;
};

// The flow lines of an exported function: "Entry" when it is made and, when
// it goes away, "Exit: <code>" after Return(code), "Exit: <c>" after
// ReturnChar(c), or a plain "Exit". Made
// first in the function, so that it goes last, after every local that
// traces on its way out (a reply's release does).
class TraceScope {
 public:
  TraceScope(TRC1_Unit* unit, const char* function) : unit_(unit), function_(function) {
    if (unit_->generation != TRC1_Generation) TRC1_Sync(unit_);
    if (Flow()) TRC1_Event(function_, "Entry");
  }
  ~TraceScope() {
    if (!Flow()) return;
    if (has_char_) {
      TRC1_Event(function_, "Exit: %c", char_);
    } else if (has_code_) {
      TRC1_Event(function_, "Exit: %d", code_);
    } else {
      TRC1_Event(function_, "Exit");
    }
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // Notes the code for the exit line and answers it.
  int Return(int code) {
    code_ = code;
    has_code_ = true;
    return code;
  }
  // Notes a character for the exit line ("Exit: <c>") and answers it.
  char ReturnChar(char c) {
    char_ = c;
    has_char_ = true;
    return c;
  }
  const char* function() const { return function_; }

 private:
  bool Flow() const { return (unit_->flags & TRC1_FLOW) != 0u; }

  TRC1_Unit* unit_;
  const char* function_;
  int code_ = 0;
  bool has_code_ = false;
  char char_ = '\0';
  bool has_char_ = false;
};

// True when `code` occurs anywhere inside `list` (a substring test: the empty
// code and single letters of the list count as found).
inline bool ListContains(const char* list, const char* code) {
  return std::string_view(list).find(code != nullptr ? code : "") != std::string_view::npos;
}

// Texts for trace arguments and for callers' texts that may be null: a null
// pointer reads as "" and never reaches printf's %s.
inline const char* Text(const char* text) { return text != nullptr ? text : ""; }

// An owned list of malloc'ed texts in the toolkit's layout (a calloc'ed
// array of `count` entries, null entries allowed), released with
// deleteValuesArray when it goes away or on Release(). A parsed reply is one
// (rows times columns entries); so is a list handed to the host's output.
class TextList {
 public:
  TextList() = default;
  ~TextList() { Release(); }
  TextList(const TextList&) = delete;
  TextList& operator=(const TextList&) = delete;

  // Parses `response` into `columns` columns; answers the host's status.
  // The list owns the rows only when the host handed some over.
  int Parse(const char* response, int columns) {
    Release();
    columns_ = columns;
    int rows = 0;
    const int status = parseSoapResponseIntoArray(response, &rows, columns, &items_);
    rows_ = items_ != nullptr && rows > 0 ? rows : 0;
    if (rows_ == 0) items_ = nullptr;  // nothing was handed over
    count_ = rows_ * columns_;
    return status;
  }
  // Parses like Parse() and traces a failed parse as the toolkit does
  // ("parseSoapResponseIntoArray failed, retCode = [<status>]" under
  // `function`, error class). True for status 0.
  bool ParseTraced(TRC1_Unit* unit, const char* function, const char* response, int columns) {
    const int status = Parse(response, columns);
    if (status == 0) return true;
    if (unit->generation != TRC1_Generation) TRC1_Sync(unit);
    if ((unit->flags & TRC1_ERROR) != 0u) {
      TRC1_Printf(TRC1_ERROR, function, "parseSoapResponseIntoArray failed, retCode = [%d]",
                  status);
    }
    return false;
  }
  // ParseTraced() that also wants a row: a reply without one is traced as
  // kEmptyReply (error class) and answers false.
  bool ReadTraced(TRC1_Unit* unit, const char* function, const char* response, int columns) {
    if (!ParseTraced(unit, function, response, columns)) return false;
    if (rows_ > 0) return true;
    if ((unit->flags & TRC1_ERROR) != 0u) TRC1_Printf(TRC1_ERROR, function, "%s", kEmptyReply);
    return false;
  }

  // Makes a list of `count` empty entries for the host's output; false when
  // it cannot be allocated.
  bool Allocate(int count) {
    Release();
    items_ = static_cast<char**>(std::calloc(static_cast<std::size_t>(count), sizeof(char*)));
    count_ = items_ != nullptr ? count : 0;
    return items_ != nullptr;
  }
  // Stores a copy of `text` at `index` in a buffer of at least `capacity`
  // bytes; false when the copy cannot be allocated.
  bool Set(int index, std::string_view text, std::size_t capacity = 0) {
    const std::size_t size = capacity > text.size() ? capacity : text.size() + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    items_[index] = copy;
    return true;
  }
  // The host reads an output list through this address.
  char*** address() { return &items_; }

  int rows() const { return rows_; }
  // The value of row r in column c; null entries read as null.
  const char* at(int r, int c) const { return items_[r * columns_ + c]; }
  // The value, or "" for a null entry.
  const char* text(int r, int c) const { return Text(at(r, c)); }

  void Release() {
    if (items_ != nullptr && count_ > 0) deleteValuesArray(items_, count_);
    items_ = nullptr;
    rows_ = 0;
    count_ = 0;
  }

 private:
  char** items_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
  int count_ = 0;  // entries owned
};

// Whether a value from the hub fits a record field of N bytes. One that
// does not makes the reply unusable: the answer is false and `refusal`
// becomes the outcome that ends the run with
// "017E@S@2@<value>@<capacity - 1>".
template <std::size_t N>
bool Fits(const char (&)[N], std::string_view value, Outcome* refusal) {
  if (value.size() < N) return true;
  *refusal = Outcome::Ending(kUnusableReply, TooLongReference(value, N - 1));
  return false;
}

// Stores a value from the hub into a record field when it Fits(); a field
// that refuses the value keeps its content.
template <std::size_t N>
bool StoreHubValue(char (&field)[N], std::string_view value, Outcome* refusal) {
  if (!Fits(field, value, refusal)) return false;
  (void)CopyToField(field, value);  // fits: checked above
  return true;
}

// A malloc'ed text handed out by the toolkit, released with free().
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, FreeText>;

// The outcome of a function that was called without an agent record (a
// foreign host may call the toolkit before any run has begun): "no agent
// record" traced under `function`, and "099E@S".
inline Outcome NoRecord(TRC1_Unit* unit, const char* function) {
  if (unit->generation != TRC1_Generation) TRC1_Sync(unit);
  if ((unit->flags & TRC1_ERROR) != 0u) TRC1_Printf(TRC1_ERROR, function, "no agent record");
  return Outcome::Ending(kUnusableReply, kUnusableReference);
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

}  // namespace Cli
}  // namespace QXR

#endif  // QXR_QXR_CLI_CLI_INTERNAL_H_

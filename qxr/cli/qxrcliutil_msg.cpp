// Copyright the qxr authors.
// The toolkit's console side: keyed and parameterised messages, deployment
// error and warning messages, the console prompts, property validation and
// the encryption of texts through the crypto service.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qxr/cli/cli_internal.h"
#include "qxr/qxrcli.h"
#include "support/crypto.h"
#include "support/request.h"
#include "support/trace.h"

QXR_TRACE_UNIT();

namespace {

using QXR::Cli::Text;
using QXR::Cli::TraceScope;

// The host's display operations take lists of writable texts. This holds up
// to kMax malloc'ed copies and releases them first to last when it goes away,
// so every list built for one host call is gone right after that call.
class CopyList {
 public:
  static constexpr int kMax = 5;

  CopyList() = default;
  ~CopyList() {
    for (int i = 0; i < count_; ++i) std::free(texts_[i]);
  }
  CopyList(const CopyList&) = delete;
  CopyList& operator=(const CopyList&) = delete;

  // Appends a copy of `length` bytes of `text`; false when the list is full
  // or the copy cannot be allocated (the list is then unchanged).
  [[nodiscard]] bool Add(const char* text, std::size_t length) {
    if (count_ >= kMax) return false;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    texts_[count_++] = copy;
    return true;
  }

  // The list for the host; null when it holds nothing.
  char** list() { return count_ > 0 ? texts_ : nullptr; }
  int count() const { return count_; }
  const char* at(int i) const { return texts_[i]; }

 private:
  char* texts_[kMax] = {};
  int count_ = 0;
};

// Builds the list of the one-, two- and three-parameter messages and shows it
// through displayMsg. When a copy cannot be made, nothing is shown: a message
// with a parameter missing would say something else than meant.
void ShowParamMessage(const char* function, const char* const* params, int count, const char* key,
                      const char* file, bool flag) {
  CopyList list;
  for (int i = 0; i < count; ++i) {
    const char* text = Text(params[i]);
    if (!list.Add(text, std::strlen(text))) {
      QXR_TRC_ERROR(function, "no memory for parameter %d of message [%s]", i + 1, Text(key));
      return;
    }
  }
  displayMsg(key, list.list(), file, 1, list.count(), flag ? 1 : 0);
}

// Splits a deployment parameter text into at most five fields over ",":
// leading commas are skipped and a run of commas is one separator, so empty
// fields give no parameter. Traces each field taken. False when a copy cannot
// be allocated. The text itself is left as it was.
[[nodiscard]] bool SplitDeploymentParameters(const char* function, const char* text,
                                             CopyList& list) {
  const char* at = Text(text);
  while (list.count() < CopyList::kMax) {
    while (*at == ',') ++at;
    if (*at == '\0') break;
    const char* end = std::strchr(at, ',');
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    if (!list.Add(at, length)) {
      QXR_TRC_ERROR(function, "no memory for parameter %d", list.count() + 1);
      return false;
    }
    QXR_TRC_DETAIL(function, "param %d = [%s]", list.count(), list.at(list.count() - 1));
    at += length;
  }
  return true;
}

// Reading of answers at the console. The loops of both prompts stop when
// standard input ends or fails; without that they would wait for ever.

// Drops the rest of the current line, its line end included.
void DiscardLine() {
  int c;
  do {
    c = std::getchar();
  } while (c != '\n' && c != EOF);
}

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An answer word of at most kWordMax characters.
struct Word {
  static constexpr int kWordMax = 15;
  char text[kWordMax + 1] = {};
  int length = 0;
};

// Reads one word after blanks and line ends, then drops whatever else stands
// on its line. A longer word is cut, and since its line is dropped the tail is
// never read as the next answer. False when standard input ended (or failed)
// before the word's first character.
[[nodiscard]] bool ReadAnswerWord(Word& word) {
  word.length = 0;
  int c = std::getchar();
  while (c != EOF && IsBlank(c)) c = std::getchar();
  if (c == EOF) return false;
  while (c != EOF && !IsBlank(c) && word.length < Word::kWordMax) {
    word.text[word.length++] = static_cast<char>(c);
    c = std::getchar();
  }
  word.text[word.length] = '\0';
  // The character that ended the word is consumed; a line end means that
  // the line is finished already.
  if (c != EOF && c != '\n') DiscardLine();
  return true;
}

bool StartsWith(const QXR::String& text, const QXR::String& prefix) {
  return text.str().compare(0, prefix.length(), prefix.str()) == 0;
}

bool IsRemoveOrUninstall(const Word& word) {
  if (word.length != 1) return false;
  // Compared one by one: a lone NUL byte read as the word must not match the
  // list's terminator.
  const char c = word.text[0];
  return c == 'r' || c == 'R' || c == 'u' || c == 'U';
}

// The service's input: a private copy (the service may write into it),
// measured as a text up to its first NUL. It may be a plain text, so it is
// wiped, bytes behind a NUL included, before it goes back to the heap.
class ServiceInput {
 public:
  explicit ServiceInput(const QXR::String& in)
      : copy_(in.c_str()), size_(std::strlen(copy_)), allocated_(in.length() + 1u) {}
  ~ServiceInput() { explicit_bzero(copy_.get(), allocated_); }
  ServiceInput(const ServiceInput&) = delete;
  ServiceInput& operator=(const ServiceInput&) = delete;

  // False, traced, when the text is too long for the service's length.
  bool Fits(const char* fn) const {
    if (size_ <= static_cast<std::size_t>(INT_MAX)) return true;
    QXR_TRC_ERROR(fn, "input of %zu characters is too long for the crypto service", size_);
    return false;
  }
  char* text() const { return copy_.get(); }
  int length() const { return static_cast<int>(size_); }

 private:
  QXR::CharStar copy_;
  std::size_t size_;
  std::size_t allocated_;  // bytes of the copy, terminator included
};

// Owns a result buffer of the crypto service and hands it back to CRY_Free.
class ServiceResult {
 public:
  ServiceResult() = default;
  ~ServiceResult() {
    if (data_ != nullptr) CRY_Free(data_);
  }
  ServiceResult(const ServiceResult&) = delete;
  ServiceResult& operator=(const ServiceResult&) = delete;

  char** data() { return &data_; }
  int* length() { return &length_; }
  // The reported bytes; none when the service gave no buffer.
  std::size_t size() const {
    return data_ != nullptr && length_ > 0 ? static_cast<std::size_t>(length_) : 0;
  }
  const char* bytes() const { return data_; }

 private:
  char* data_ = nullptr;
  int length_ = 0;
};

// The end of a failure in either direction: the reference and the result.
// The caller has traced the cause; texts and key material are never traced.
int CryptoFailed(char** request) {
  QXR::WriteReference(request, QXR::Cli::kUnusableReference);
  return QXR::Cli::kUnusableReply;
}

}  // namespace

extern "C" {

void displayUnindentedMessage(const char* key, const char* file) {
  constexpr const char* kFn = "displayUnindentedMessage";
  TraceScope trace(&qxr_trace_unit, kFn);
  // Both lists have the shape of a values array so that deleteValuesArray
  // releases them; calloc keeps unfilled entries null for it.
  char** keys = static_cast<char**>(std::calloc(1, sizeof(char*)));
  char** values = static_cast<char**>(std::calloc(1, sizeof(char*)));
  if (keys != nullptr) keys[0] = strdup(Text(key));
  if (values != nullptr) values[0] = strdup(" ");
  if (keys == nullptr || values == nullptr || keys[0] == nullptr || values[0] == nullptr) {
    QXR_TRC_ERROR(kFn, "no memory for the entry [%s]", Text(key));
  } else {
    vOutputResourceData(&keys, file, 1, 1, &values, 0);
  }
  deleteValuesArray(keys, 1);
  deleteValuesArray(values, 1);
}

void displayOneParamMessage(const char* p1, const char* key, const char* file, bool flag) {
  constexpr const char* kFn = "displayOneParamMessage";
  TraceScope trace(&qxr_trace_unit, kFn);
  const char* params[] = {p1};
  ShowParamMessage(kFn, params, 1, key, file, flag);
}

void displayTwoParamMessage(const char* p1, const char* p2, const char* key, const char* file,
                            bool flag) {
  constexpr const char* kFn = "displayTwoParamMessage";
  TraceScope trace(&qxr_trace_unit, kFn);
  const char* params[] = {p1, p2};
  ShowParamMessage(kFn, params, 2, key, file, flag);
}

void displayThreeParamMessage(const char* p1, const char* p2, const char* p3, const char* key,
                              const char* file, bool flag) {
  constexpr const char* kFn = "displayThreeParamMessage";
  TraceScope trace(&qxr_trace_unit, kFn);
  const char* params[] = {p1, p2, p3};
  ShowParamMessage(kFn, params, 3, key, file, flag);
}

void displayDeploymentErrorMessage(const char* messageId, char* parameterText) {
  constexpr const char* kFn = "displayDeploymentErrorMessage";
  TraceScope trace(&qxr_trace_unit, kFn);
  CopyList list;
  if (SplitDeploymentParameters(kFn, parameterText, list)) {
    displayCliXmlMsg(messageId, list.list(), "qxr_ctrl_msg.xml", list.count(), 0);
  }
}

void displayDeploymentWarningMessage(const char* key, char* parameterText, const char* file) {
  constexpr const char* kFn = "displayDeploymentWarningMessage";
  TraceScope trace(&qxr_trace_unit, kFn);
  CopyList list;
  if (SplitDeploymentParameters(kFn, parameterText, list)) {
    displayMsg(key, list.list(), file, 1, list.count(), 1);
  }
}

bool confirmCommandExection(const char* key, const char* file) {
  constexpr const char* kFn = "confirmCommandExecution";
  TraceScope trace(&qxr_trace_unit, kFn);
  int answer = std::getchar();
  QXR_TRC_DETAIL(kFn, "Message key: [%s] Message File [%s]", Text(key), Text(file));
  while (answer != 'Y' && answer != 'y' && answer != 'N' && answer != 'n') {
    if (answer == EOF) {
      QXR_TRC_ERROR(kFn, "standard input ended before a valid answer");
      trace.Return(0);
      return false;
    }
    // Only the first character of a line is the answer.
    if (answer != '\n') DiscardLine();
    const char rejected[2] = {static_cast<char>(answer), '\0'};
    displayOneParamMessage(rejected, key, file, false);
    answer = std::getchar();
  }
  const bool yes = answer == 'Y' || answer == 'y';
  trace.Return(yes ? 1 : 0);
  return yes;
}

char getRemoveOrUninstallReq(const char* promptParameter, const char* file, const char* key) {
  constexpr const char* kFn = "getRemoveOrUninstallReq";
  TraceScope trace(&qxr_trace_unit, kFn);
  constexpr std::size_t kParameterMax = 63;
  char parameter[kParameterMax + 1];
  const char* text = Text(promptParameter);
  const std::size_t length = strnlen(text, kParameterMax + 1);
  if (length > kParameterMax) {
    QXR_TRC_ERROR(kFn, "prompt parameter shortened to %zu characters", kParameterMax);
  }
  const std::size_t kept = length > kParameterMax ? kParameterMax : length;
  std::memcpy(parameter, text, kept);
  parameter[kept] = '\0';
  char* params[] = {parameter};
  displayMsg(key, params, file, 1, 1, 0);

  Word word;
  bool have = ReadAnswerWord(word);
  while (have && !IsRemoveOrUninstall(word)) {
    displayMsg("037U", nullptr, "hvcgroupsUsg.xml", 1, 0, 0);
    have = ReadAnswerWord(word);
  }
  if (!have) {
    QXR_TRC_ERROR(kFn, "standard input ended before a valid answer");
    // The exit event shows the code rather than a NUL byte in the trace.
    trace.Return(0);
    return '\0';
  }
  return trace.ReturnChar(word.text[0]);
}

int validateProperties(const QXR::String& prefixName, QXR::String* knownNames, int knownCount,
                       QXR::String* properties, int propertyCount) {
  constexpr const char* kFn = "validateProperties";
  TraceScope trace(&qxr_trace_unit, kFn);
  if (knownNames == nullptr) knownCount = 0;
  if (properties == nullptr) propertyCount = 0;
  QXR::String prefix(prefixName);
  prefix.toUpper();
  prefix.append(".");
  for (int i = 0; i < propertyCount; ++i) {
    QXR::String property(properties[i]);
    property.toUpper();
    property.trim();
    if (!StartsWith(property, prefix)) continue;
    bool passed = false;
    for (int k = 0; k < knownCount && !passed; ++k) {
      const QXR::String name = prefix + knownNames[k];
      // A name counts only when a blank or "=" follows it directly, so no
      // known name accepts a longer one that begins with it.
      passed = StartsWith(property, name + " ") || StartsWith(property, name + "=") ||
               StartsWith(property, "QXRRXA.ENV_");
    }
    if (!passed) {
      return trace.Return(1);
    }
  }
  return trace.Return(0);
}

int encryptString(const QXR::String& in, QXR::String& out, char** request) {
  constexpr const char* kFn = "encryptString";
  TraceScope trace(&qxr_trace_unit, kFn);
  ServiceInput input(in);
  if (!input.Fits(kFn)) return trace.Return(CryptoFailed(request));
  ServiceResult result;
  const int rc = CRY_Encrypt(input.text(), input.length(), result.data(), result.length(),
                             "default", "default");
  if (rc != 0) {
    QXR_TRC_ERROR(kFn, "ERROR - CRY_Encrypt returned [%d]", rc);
    return trace.Return(CryptoFailed(request));
  }
  // The encrypted form is text; it counts up to its first NUL.
  const std::string copied(result.bytes() != nullptr ? result.bytes() : "", result.size());
  out = QXR::String(copied.c_str());
  return trace.Return(0);
}

int decryptString(const QXR::String& in, QXR::String& out, char** request) {
  constexpr const char* kFn = "decryptString";
  TraceScope trace(&qxr_trace_unit, kFn);
  ServiceInput input(in);
  if (!input.Fits(kFn)) return trace.Return(CryptoFailed(request));
  ServiceResult result;
  const int rc = CRY_Decrypt(input.text(), input.length(), result.data(), result.length());
  if (rc != 0) {
    QXR_TRC_ERROR(kFn, "ERROR - CRY_Decrypt returned [%d]", rc);
    return trace.Return(CryptoFailed(request));
  }
  // The plain text ends at its first NUL or after the reported length. It
  // goes straight into the output: a temporary string would leave a copy
  // of it behind in freed memory.
  const std::size_t size = result.size() > 0 ? strnlen(result.bytes(), result.size()) : 0;
  out.assign("");
  out.append(result.bytes() != nullptr ? result.bytes() : "", size);
  return trace.Return(0);
}

}  // extern "C"

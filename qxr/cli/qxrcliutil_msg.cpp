// Copyright the qxr authors.
// The toolkit's console side: keyed and parameterised messages, deployment
// error and warning messages, the console prompts, property validation and
// the encryption of texts through the crypto service.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxr/cli/qxrcli.h"
#include "support/trace.h"

QXR_TRACE_UNIT();

namespace {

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

// Texts that the caller passes may be null; they read as empty.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Builds the list of the one-, two- and three-parameter messages and shows it
// through displayMsg. When a copy cannot be made, nothing is shown: a message
// with a parameter missing would say something else than meant.
void ShowParamMessage(const char* function, const char* const* params, int count,
                      const char* key, const char* file, bool flag) {
  CopyList list;
  for (int i = 0; i < count; ++i) {
    const char* text = OrEmpty(params[i]);
    if (!list.Add(text, std::strlen(text))) {
      QXR_TRC_ERROR(function, "no memory for parameter %d of message [%s]", i + 1,
                    OrEmpty(key));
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
  const char* at = OrEmpty(text);
  while (list.count() < CopyList::kMax) {
    while (*at == ',') ++at;
    if (*at == '\0') break;
    const char* end = std::strchr(at, ',');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at)
                                              : std::strlen(at);
    if (!list.Add(at, length)) {
      QXR_TRC_ERROR(function, "no memory for parameter %d", list.count() + 1);
      return false;
    }
    QXR_TRC_DETAIL(function, "param %d = [%s]", list.count(), list.at(list.count() - 1));
    at += length;
  }
  return true;
}

}  // namespace

extern "C" {

void displayUnindentedMessage(const char* key, const char* file) {
  static const char* const kFn = "displayUnindentedMessage";
  QXR_TRC_ENTRY(kFn);
  // Both lists have the shape of a values array so that deleteValuesArray
  // releases them; calloc keeps unfilled entries null for it.
  char** keys = static_cast<char**>(std::calloc(1, sizeof(char*)));
  char** values = static_cast<char**>(std::calloc(1, sizeof(char*)));
  if (keys != nullptr) keys[0] = strdup(OrEmpty(key));
  if (values != nullptr) values[0] = strdup(" ");
  if (keys == nullptr || values == nullptr || keys[0] == nullptr || values[0] == nullptr) {
    QXR_TRC_ERROR(kFn, "no memory for the entry [%s]", OrEmpty(key));
  } else {
    vOutputResourceData(&keys, file, 1, 1, &values, 0);
  }
  deleteValuesArray(keys, 1);
  deleteValuesArray(values, 1);
  QXR_TRC_EXIT(kFn);
}

void displayOneParamMessage(const char* p1, const char* key, const char* file, bool flag) {
  static const char* const kFn = "displayOneParamMessage";
  QXR_TRC_ENTRY(kFn);
  const char* params[] = {p1};
  ShowParamMessage(kFn, params, 1, key, file, flag);
  QXR_TRC_EXIT(kFn);
}

void displayTwoParamMessage(const char* p1, const char* p2, const char* key, const char* file,
                            bool flag) {
  static const char* const kFn = "displayTwoParamMessage";
  QXR_TRC_ENTRY(kFn);
  const char* params[] = {p1, p2};
  ShowParamMessage(kFn, params, 2, key, file, flag);
  QXR_TRC_EXIT(kFn);
}

void displayThreeParamMessage(const char* p1, const char* p2, const char* p3, const char* key,
                              const char* file, bool flag) {
  static const char* const kFn = "displayThreeParamMessage";
  QXR_TRC_ENTRY(kFn);
  const char* params[] = {p1, p2, p3};
  ShowParamMessage(kFn, params, 3, key, file, flag);
  QXR_TRC_EXIT(kFn);
}

void displayDeploymentErrorMessage(const char* messageId, char* parameterText) {
  static const char* const kFn = "displayDeploymentErrorMessage";
  QXR_TRC_ENTRY(kFn);
  CopyList list;
  if (SplitDeploymentParameters(kFn, parameterText, list)) {
    displayCliXmlMsg(messageId, list.list(), "qxr_ctrl_msg.xml", list.count(), 0);
  }
  QXR_TRC_EXIT(kFn);
}

void displayDeploymentWarningMessage(const char* key, char* parameterText, const char* file) {
  static const char* const kFn = "displayDeploymentWarningMessage";
  QXR_TRC_ENTRY(kFn);
  CopyList list;
  if (SplitDeploymentParameters(kFn, parameterText, list)) {
    displayMsg(key, list.list(), file, 1, list.count(), 1);
  }
  QXR_TRC_EXIT(kFn);
}

}  // extern "C"

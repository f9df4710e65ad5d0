// Copyright the qxr authors.
// The seven host operations that a command plug-in imports, as
// include/qxr/host_framework.h declares them. Each is a short
// adapter: it checks the pointers, turns the C arguments into C++ values and
// hands them to the current session or the reply copy-out.
#include <string>
#include <utility>
#include <vector>

#include "host/replies.h"
#include "host/session.h"

// The host's code is built with hidden visibility; the seven operations are
// the names the executable exports for its plug-ins.
#pragma GCC visibility push(default)
#include "qxr/host_framework.h"
#pragma GCC visibility pop

namespace {

using QXR::Host::CurrentSession;
using QXR::Host::Session;

// Result of a call that cannot be served (a null pointer, no session).
constexpr int kBadCall = 1;

// The command is C-like code that expects no exception from the host: a
// host operation that fails inside (no memory) answers its failure result
// and marks the session, so that the run ends with the host's sentence and
// a failure code instead of unwinding through the command.
template <class Body>
int Served(const char* operation, int failure, Body body) {
  try {
    return body();
  } catch (...) {
    Session* session = CurrentSession();
    if (session != nullptr) session->NoteFailedCall(operation);
    return failure;
  }
}

// A parameter list of `count` texts; a null entry reads as an empty text.
// A null list with a positive count is refused rather than read.
bool CollectTexts(char** list, int count, std::vector<std::string>* out) {
  if (count <= 0) return true;
  if (list == nullptr) return false;
  out->reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) out->emplace_back(list[k] != nullptr ? list[k] : "");
  return true;
}

}  // namespace

extern "C" {

int issueSoapRequest(void* hostContext, const char* statement, void* reserved, char** reply,
                     int* status) {
  return Served("issueSoapRequest", kBadCall, [&]() -> int {
    (void)reserved;
    if (status != nullptr) *status = kBadCall;
    // The context must be the session handed to the command; anything else
    // is not dereferenced.
    Session* session = CurrentSession();
    if (session == nullptr || hostContext != session || statement == nullptr || reply == nullptr) {
      return kBadCall;
    }
    Session::Sent sent = session->Send(statement);
    if (status != nullptr) *status = sent.status;
    if (sent.status != 0) {
      *reply = nullptr;
      return sent.status;
    }
    // The text stays the session's; it is released after the command's call.
    *reply = const_cast<char*>(sent.reply);
    return 0;
  });
}

int parseSoapResponseIntoArray(const char* reply, int* rowCount, int columnCount, char*** values) {
  return Served("parseSoapResponseIntoArray", QXR::Host::kReplyUnusable, [&]() -> int {
    if (rowCount == nullptr) return QXR::Host::kReplyUnusable;
    *rowCount = 0;
    if (reply == nullptr || values == nullptr) return QXR::Host::kReplyUnusable;
    // A reply this host made itself is not decoded again: its rows are at
    // hand.
    Session* session = CurrentSession();
    const QXR::Hub::Result* rows = session != nullptr ? session->RowsOf(reply) : nullptr;
    if (rows != nullptr) return QXR::Host::HandOutRows(rows->rows, columnCount, rowCount, values);
    return QXR::Host::HandOutRows(reply, columnCount, rowCount, values);
  });
}

int parseChildValueFromSoapResponse(const char* parent, const char* child, const char* reply,
                                    char** value) {
  return Served("parseChildValueFromSoapResponse", QXR::Host::kReplyUnusable, [&]() -> int {
    if (parent == nullptr || child == nullptr || reply == nullptr || value == nullptr) {
      return QXR::Host::kReplyUnusable;
    }
    return QXR::Host::HandOutChildValue(reply, parent, child, value);
  });
}

int getUserAuthorization(void) {
  // Refused when the question cannot be answered; the run then fails.
  return Served("getUserAuthorization", 0, []() -> int {
    Session* session = CurrentSession();
    return session != nullptr && session->hub().MayQuery() ? 1 : 0;
  });
}

int displayMsg(const char* key, char** params, const char* file, int one, int paramCount,
               int errorFlag) {
  return Served("displayMsg", kBadCall, [&]() -> int {
    (void)one;
    (void)errorFlag;
    Session* session = CurrentSession();
    if (session == nullptr || key == nullptr || file == nullptr) return kBadCall;
    std::vector<std::string> texts;
    if (!CollectTexts(params, paramCount, &texts)) {
      session->ShowMessage(file, key, {});
      return kBadCall;
    }
    session->ShowMessage(file, key, texts);
    return 0;
  });
}

int displayCliXmlMsg(const char* id, char** params, const char* file, int paramCount, int zero) {
  return Served("displayCliXmlMsg", kBadCall, [&]() -> int {
    (void)zero;
    Session* session = CurrentSession();
    if (session == nullptr || id == nullptr || file == nullptr) return kBadCall;
    std::vector<std::string> texts;
    if (!CollectTexts(params, paramCount, &texts)) {
      session->ShowDeploymentMessage(file, id, {});
      return kBadCall;
    }
    session->ShowDeploymentMessage(file, id, texts);
    return 0;
  });
}

int vOutputResourceData(char*** keys, const char* file, int one, int count, char*** values,
                        char zero) {
  return Served("vOutputResourceData", kBadCall, [&]() -> int {
    (void)one;
    (void)zero;
    Session* session = CurrentSession();
    if (session == nullptr || keys == nullptr || values == nullptr || file == nullptr ||
        count < 0) {
      return kBadCall;
    }
    std::vector<std::string> key_texts;
    std::vector<std::string> value_texts;
    if (!CollectTexts(*keys, count, &key_texts) || !CollectTexts(*values, count, &value_texts)) {
      return kBadCall;
    }
    return session->OutputResources(file, key_texts, std::move(value_texts)) ? 0 : kBadCall;
  });
}

}  // extern "C"

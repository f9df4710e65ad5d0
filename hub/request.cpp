// Copyright the qxr authors.
#include "hub/request.h"

#include <utility>

#include "hub/wire/soap.h"
#include "support/status.h"

namespace QXR {
namespace Hub {
namespace {

// A fault reply of `kind` for `reason`.
void AnswerFault(FaultKind kind, std::string_view reason, Reply* reply) {
  reply->envelope = EncodeFault(reason);
  reply->fault = kind;
  // The reason as a reader of the envelope finds it, so that the embedded
  // hub and a remote one name the same reason for the same fault.
  reply->reason = FaultReason(reply->envelope).value_or("");
}

void Answer(Store& store, std::string_view sql, Result* result, Reply* reply) {
  store.SelectInto(sql, result);
  if (!result->ok()) {
    AnswerFault(result->fault, result->reason, reply);
    return;
  }
  EncodeRowsInto(result->columns, result->rows, &reply->envelope);
  reply->fault = FaultKind::kNone;
  reply->reason.clear();
}

}  // namespace

Reply HandleRequest(Store& store, std::string_view request) {
  Reply reply;
  StatusOr<std::string> statement = DecodeSelectRequest(request);
  if (!statement.ok()) {
    AnswerFault(FaultKind::kBadRequest, statement.status().message(), &reply);
    return reply;
  }
  Result result;
  Answer(store, *statement, &result, &reply);
  return reply;
}

void HandleStatement(Store& store, std::string_view statement, Result* result, Reply* reply) {
  // The plain text that the plug-in writes is its own statement: only a
  // text with references or markup is decoded (into a copy).
  if (StatementTextIsItself(statement)) {
    Answer(store, statement, result, reply);
    return;
  }
  StatusOr<std::string> text = DecodeStatementText(statement);
  if (!text.ok()) {
    *result = Result::Fault(FaultKind::kBadRequest, text.status().message());
    AnswerFault(FaultKind::kBadRequest, text.status().message(), reply);
    return;
  }
  Answer(store, *text, result, reply);
}

}  // namespace Hub
}  // namespace QXR

// Copyright the qxr authors.
// One hub request answered by a store: the statement taken from its text,
// run, and its result written as the reply envelope (wire/soap.h). The
// embedded hub (the host's link to a hub file) and the hub server both answer
// through it, so that the same statement gets the same reply from either.
#ifndef QXR_HUB_REQUEST_H_
#define QXR_HUB_REQUEST_H_

#include <string>
#include <string_view>

#include "hub/store.h"
#include "hub/wire/result.h"

namespace QXR {
namespace Hub {

// A request answered by a store.
struct Reply {
  std::string envelope;                // the reply envelope
  FaultKind fault = FaultKind::kNone;  // kNone when it holds rows
  std::string reason;                  // FaultReason of a fault reply, else empty
};

// Decodes the statement of the request envelope `request`, runs it on
// `store` and encodes what it gives. A request that holds no statement (not
// XML, not a Select envelope, markup in the statement) is answered with a
// kBadRequest fault. This is what the hub server answers.
Reply HandleRequest(Store& store, std::string_view request);

// The same for a statement as it stands in a request envelope, XML text
// whose references are decoded (DecodeStatementText): the statement that the
// plug-in writes, as the embedded hub gets it. The result is left in
// `result` and the reply in `reply`, replacing what they held; their storage
// serves again (Store::SelectInto), so that a caller that keeps them
// allocates little for one statement after another. On a fault `result`
// holds the fault and no rows.
void HandleStatement(Store& store, std::string_view statement, Result* result, Reply* reply);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_REQUEST_H_

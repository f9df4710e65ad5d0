// Copyright the qxr authors.
// The SOAP encoding of hub requests and replies, shared by the host and the
// hub. A request carries one statement as XML text; a reply to a SELECT is an
// envelope whose body holds one element per row, each holding one element per
// column in SELECT order, named after the column:
//
//   <Envelope><Body><SelectResponse>
//     <ROW><NODE>web01:UX</NODE><HOSTADDR>tcp:10.0.0.5:1918<NM>web01</NM></HOSTADDR></ROW>
//   </SelectResponse></Body></Envelope>
//
// A column's value is its content as it stands between its tags, character
// entities decoded, child elements kept as tags. A fault reply is
//   <Envelope><Body><Fault><faultstring>text</faultstring></Fault></Body></Envelope>
// Parsing is non-validating, with no DTD and no external entities.
#ifndef QXR_HUB_SOAP_H_
#define QXR_HUB_SOAP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Hub {

using Value = std::optional<std::string>;  // nullopt: SQL NULL (an empty <COL/> element)
using Row = std::vector<Value>;

// The request envelope for a statement. The statement is already XML text
// (the plug-in writes its values with entities), so it is placed unchanged.
std::string EncodeSelectRequest(std::string_view statement);

// The statement of a request envelope, entities decoded. Fails on a text that
// is not such an envelope.
StatusOr<std::string> DecodeSelectRequest(std::string_view envelope);

// A reply envelope holding `rows` under the given column names. Values are
// escaped as XML text, except that in a HOSTADDR column the first well-formed
// "<NM>name</NM>" part is written as a real NM child element (its name
// escaped), as the hub serves it; decoding gives back the same text.
std::string EncodeRows(const std::vector<std::string>& columns, const std::vector<Row>& rows);

// A fault reply carrying `message`.
std::string EncodeFault(std::string_view message);

// The rows of a reply, each with exactly `columnCount` values taken from the
// first `columnCount` child elements of the row (missing ones are null). A
// fault reply or a text that is not XML is an error carrying its reason.
StatusOr<std::vector<Row>> DecodeRows(std::string_view reply, int columnCount);

// The text of the first `child` element inside the first `parent` element
// that has one; nullopt when there is none. Error only for a text that is not
// XML or a fault reply.
StatusOr<Value> DecodeChildValue(std::string_view reply, std::string_view parent,
                                 std::string_view child);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SOAP_H_

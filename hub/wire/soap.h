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
// entities decoded, child elements kept as tags. An empty element is the
// empty text; an element with the attribute nil="true" is SQL NULL. A fault
// reply is
//   <Envelope><Body><Fault><faultcode>Server</faultcode>
//     <faultstring>text</faultstring></Fault></Body></Envelope>
// Parsing is non-validating and namespace-aware in the sense that element
// names compare by their local part (soap:Envelope is an Envelope). Documents
// with a document type declaration are refused, entities other than the five
// predefined ones and numeric references are errors, so nothing is ever
// expanded from a DTD or loaded from outside; text outside the document
// element (other than blanks) is refused.
#ifndef QXR_HUB_WIRE_SOAP_H_
#define QXR_HUB_WIRE_SOAP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/wire/result.h"
#include "support/status.h"

namespace QXR {
namespace Hub {

// The request envelope for a statement. The statement is already XML text
// (the plug-in writes its values with entities), so it is placed unchanged.
std::string EncodeSelectRequest(std::string_view statement);

// The statement of a request envelope, entities decoded: "&lt;NM&gt;" arrives
// as "<NM>". Fails on a text that is not such an envelope, and on a statement
// that is not well-formed XML text (a bare "&", a raw "<", markup).
StatusOr<std::string> DecodeSelectRequest(std::string_view envelope);

// The statement that the request envelope of `statement` carries: the same
// as DecodeSelectRequest(EncodeSelectRequest(statement)), errors included,
// without building and parsing the envelope for the plain text that the
// plug-in writes.
StatusOr<std::string> DecodeStatementText(std::string_view statement);

// True when DecodeStatementText(statement) is `statement` itself: it holds
// no reference, no markup, no carriage return and no NUL.
bool StatementTextIsItself(std::string_view statement);

// A reply envelope holding `rows` under the given column names; it is
// always well-formed XML. Values are escaped as XML text, except that in a
// HOSTADDR column the first well-formed "<NM>name</NM>" part is written as
// a real NM child element, as the hub serves it; decoding gives back the
// same text. Well-formed means: the first "</NM>" of the value lies behind
// its first "<NM>", and the name between them holds no '<', '>', '&' or
// control character. A value that XML cannot carry as text (bytes that are
// no UTF-8, control characters other than tab, line feed and carriage
// return, U+FFFE, U+FFFF) is written as the hex digits of its bytes in an
// element marked encoding="hex", which decoding turns back into the bytes.
// Column names that are no XML names are made into one ("count(*)" ->
// "count___", "1" -> "_1", each byte of a character no name may hold '_');
// a row shorter than `columns` is padded with nulls. A value holding a NUL
// byte is written too, but decoding refuses it rather than cut the value.
std::string EncodeRows(const std::vector<std::string>& columns, const std::vector<Row>& rows);
// The same written into `into`, replacing what it held; its storage serves
// again when it is large enough.
void EncodeRowsInto(const std::vector<std::string>& columns, const std::vector<Row>& rows,
                    std::string* into);

// Upper bounds of what EncodeRows writes, for a store that charges a result
// against a cap while it grows: the envelope's own text, one row's own tags,
// and one value of `column` with its element (a NULL's element too; a
// nullptr `value` is NULL). The sum over a result bounds its envelope.
std::size_t EncodedEnvelopeBytes();
std::size_t EncodedRowBytes();
std::size_t EncodedValueBytes(std::string_view column, const std::string_view* value);

// A fault reply carrying `message`; a byte of it that XML cannot carry as
// text is written visibly as \xNN.
std::string EncodeFault(std::string_view message);

// The reply envelope of a statement's result: EncodeRows of its columns and
// rows, or EncodeFault of its reason.
std::string EncodeResult(const Result& result);

// Takes the values of a reply read in place (ReadEncodedRows).
class EncodedValueSink {
 public:
  virtual ~EncodedValueSink() = default;
  // The value of `column` (from 0, below the count asked for) of `row`
  // (from 0), decoded; NULLs and values missing from a row are not given.
  // False stops the reading.
  virtual bool Take(std::size_t row, int column, std::string_view value) = 0;
};

// The row count of `reply` when it stands exactly as EncodeRows writes it
// (and every reference in it is well formed), read in place in one pass
// without building a document; nullopt for a reply of any other form,
// which only the parser can read (DecodeRows, CheckReply, ...), or refuse.
std::optional<std::size_t> CountEncodedRows(std::string_view reply);

// For a reply that CountEncodedRows reads: hands the first `columnCount`
// values of each row to `sink`, in order, as DecodeRows would decode them.
// False when `sink` stopped, or the reply is of another form.
bool ReadEncodedRows(std::string_view reply, int columnCount, EncodedValueSink& sink);

// The rows of a reply, each with exactly `columnCount` values taken from the
// first `columnCount` child elements of the row (missing ones are null,
// further ones are ignored). A fault reply is an error whose message is the
// fault string; a text that is not XML is an error "reply is not XML: ...".
StatusOr<std::vector<Row>> DecodeRows(std::string_view reply, int columnCount);

// OK when `reply` is a reply envelope (rows or a fault); the error says why
// it is not ("reply is not XML: ...", "reply is not a SOAP envelope").
Status CheckReply(std::string_view reply);

// The fault string of a fault reply; nullopt for any other text, rows and
// text that is not XML included.
std::optional<std::string> FaultReason(std::string_view reply);

// The text of the first `child` element inside the first `parent` element
// (anywhere in the body, in document order) that has one; nullopt when there
// is none. Error only for a text that is not XML or a fault reply.
StatusOr<Value> DecodeChildValue(std::string_view reply, std::string_view parent,
                                 std::string_view child);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_WIRE_SOAP_H_

// Copyright the qxr authors.
// Handing decoded hub replies over to a command as C heap storage: a values
// array of rows x columns malloc'ed texts (null for SQL NULL) and single
// malloc'ed texts. The receiver releases them with free().
#ifndef QXR_HOST_REPLIES_H_
#define QXR_HOST_REPLIES_H_

#include <string_view>
#include <vector>

#include "hub/wire/result.h"

namespace QXR {
namespace Host {

// Status of the reply operations for a reply that cannot be used: a fault,
// text that is not XML, a bad argument, or storage that cannot be had.
inline constexpr int kReplyUnusable = 3;

// parseSoapResponseIntoArray. Status 0 with rows: *values receives the
// array and *row_count the number of rows. Nothing is handed over, *values
// is left alone and *row_count becomes 0, when there is no row or the
// status is not 0.
int HandOutRows(std::string_view reply, int column_count, int* row_count, char*** values);
// The same from the rows that a reply encodes, without decoding it: the
// first `column_count` values of each row, null where a row has fewer.
int HandOutRows(const std::vector<Hub::Row>& decoded, int column_count, int* row_count,
                char*** values);

// parseChildValueFromSoapResponse. Status 0: *value receives a copy of the
// first `child` inside a `parent`, or null when there is none. On a non-zero
// status *value is left alone.
int HandOutChildValue(std::string_view reply, std::string_view parent, std::string_view child,
                      char** value);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REPLIES_H_

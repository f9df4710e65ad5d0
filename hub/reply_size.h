// Copyright the qxr authors.
// What a result costs in the reply that carries it, for a store that charges
// a result against its cap while the result grows: the stores know results,
// not the encoding of replies, and learn the cost through this interface.
#ifndef QXR_HUB_REPLY_SIZE_H_
#define QXR_HUB_REPLY_SIZE_H_

#include <cstddef>
#include <string_view>

namespace QXR {
namespace Hub {

// Upper bounds of what a reply writes: its own text (the envelope), one
// row's own text, and one value of `column` with its element (a NULL's
// element too; a nullptr `value` is NULL). The sum over a result bounds the
// reply. Implementations keep no state: any thread may ask at any time.
class ReplySize {
 public:
  virtual ~ReplySize() = default;
  virtual std::size_t Envelope() const = 0;
  virtual std::size_t Row() const = 0;
  virtual std::size_t Value(std::string_view column, const std::string_view* value) const = 0;
};

// The cost in the hub's SOAP replies (wire/soap.h), which the host and the
// hub server write: what a store charges unless it is given another.
const ReplySize& SoapReplySize();

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_REPLY_SIZE_H_

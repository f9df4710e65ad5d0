// Copyright the qxr authors.
#include "hub/reply_size.h"

#include "hub/wire/soap.h"

namespace QXR {
namespace Hub {
namespace {

class SoapSize final : public ReplySize {
 public:
  std::size_t Envelope() const override { return EncodedEnvelopeBytes(); }
  std::size_t Row() const override { return EncodedRowBytes(); }
  std::size_t Value(std::string_view column, const std::string_view* value) const override {
    return EncodedValueBytes(column, value);
  }
};

}  // namespace

const ReplySize& SoapReplySize() {
  static const SoapSize size;
  return size;
}

}  // namespace Hub
}  // namespace QXR

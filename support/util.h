// Copyright the qxr authors.
// Small helpers of the support library.
#ifndef QXR_SUPPORT_UTIL_H_
#define QXR_SUPPORT_UTIL_H_

#include "support/qxr_string.h"

namespace QXR {

class Util {
 public:
  // Splits a RESERVED field at ";" into level, build, platform, affinity and
  // rest (everything behind the fourth separator). Outputs whose field is
  // absent are emptied. True when all five fields are present.
  static bool parseReserved(const String& text, String& level, String& build, String& platform,
                            String& affinity, String& rest);
};

}  // namespace QXR

#endif  // QXR_SUPPORT_UTIL_H_

// Copyright the qxr authors.
// libFuzzer target for the run stream as qxrcli reads a hub's answer: the
// bytes, cut into two pieces where the input's first byte says, go through
// the reader into a session that shows them. Nothing may crash, and the
// reader must agree with itself: a stream read in pieces gives what it
// gives read whole.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "host/catalogue.h"
#include "host/remote_run.h"
#include "host/run_stream.h"
#include "host/session.h"
#include "support/trace.h"

namespace {

class NoHub : public QXR::Host::HubLink {
 public:
  QXR::Host::HubAnswer Run(std::string_view) override { return {}; }
  bool MayQuery() const override { return true; }
  std::string Name() const override { return "the hub fuzz"; }
  std::string Failure() const override { return {}; }
};

struct Shown {
  bool ok = false;
  bool ended = false;
  std::string out, err;
};

Shown Show(std::string_view stream, std::size_t cut) {
  QXR::Host::Catalogues catalogues{std::string()};
  std::ostringstream out, err;
  QXR::Host::Session session(std::make_unique<NoHub>(), catalogues, QXR::Host::OutputFormat::kJson,
                             out, err);
  QXR::Host::RunRenderer renderer(session);
  QXR::Host::RunStreamReader reader(renderer);
  Shown shown;
  shown.ok = reader.Feed(stream.substr(0, cut)).ok() && reader.Feed(stream.substr(cut)).ok();
  shown.ended = reader.ended();
  session.Finish();
  shown.out = out.str();
  shown.err = err.str();
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // The trace texts of a stream go nowhere.
    TRC1_Configure(nullptr, "/dev/null");
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string stream = std::string(QXR::Host::kRunStreamHeader) +
                             std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Shown whole = Show(stream, stream.size());
  const Shown cut = Show(stream, data[0] % (stream.size() + 1));
  if (whole.ok != cut.ok || whole.ended != cut.ended || whole.out != cut.out ||
      whole.err != cut.err) {
    __builtin_trap();
  }
  return 0;
}

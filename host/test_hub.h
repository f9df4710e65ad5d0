// Copyright the qxr authors.
// Test fixtures of the host: hub files written from SQL text, catalogue
// files, and a scripted hub link.
#ifndef QXR_HOST_TEST_HUB_H_
#define QXR_HOST_TEST_HUB_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/hub_link.h"

namespace QXR {
namespace Host {
namespace Testing {

// Writes a hub file at `path`: the hub's two tables, then `sql` (INSERTs).
// Fails the current test on an SQL error.
void WriteHubFile(const std::string& path, const std::string& sql);

// A hub link that answers scripted replies by statement and records what it
// was sent. A statement without a script gets an empty row set.
class ScriptedHubLink : public HubLink {
 public:
  struct Shared {
    std::map<std::string, HubAnswer> answers;
    std::vector<std::string> sent;
    bool may_query = true;
    std::string failure;
  };
  explicit ScriptedHubLink(Shared* shared) : shared_(shared) {}
  HubAnswer Run(std::string_view statement) override;
  bool MayQuery() const override { return shared_->may_query; }
  std::string Name() const override { return "the hub test.hub"; }
  std::string Failure() const override { return shared_->failure; }

 private:
  Shared* shared_;  // owned by the test, outlives the link
};

// The folder of the shipped catalogues in the source tree.
std::string SourceMessageDir();

}  // namespace Testing
}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_TEST_HUB_H_

// Copyright the qxr authors.
// Test helper: the fixture the plug-in's test programs start from, with the
// command's state and the fake host back at their state at load around every
// case, and the host's request buffer. Header-only, for test programs alone.
#ifndef QXR_QXR_CLI_TESTING_PLUGIN_TEST_SUPPORT_H_
#define QXR_QXR_CLI_TESTING_PLUGIN_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qxr/cli/state.h"
#include "qxr/cli/testing/fake_host.h"
#include "qxr/host_framework.h"
#include "qxr/qxrcli.h"
#include "support/trace.h"

namespace QXR {
namespace Testing {

// Members are public so that the calls in a fixture's case tables can reach
// them through the fixture.
class PluginTest : public ::testing::Test {
 public:
  // Each case starts with tracing off, as if the library had just been loaded
  // and the host had not been scripted yet; a case that wants trace lines
  // captures them itself.
  void SetUp() override { ResetAll(); }
  // Leaves nothing behind: the next case and the leak check see a clean slate.
  void TearDown() override { ResetAll(); }

  // A fresh record, made and initialised as the driver makes it; any earlier
  // record is released.
  AgentInfo& NewRecord() {
    std::free(m_currentAgentInfo);
    m_currentAgentInfo = static_cast<AgentInfo*>(std::malloc(sizeof(AgentInfo)));
    initAgentInfoStruct();
    return *m_currentAgentInfo;
  }

  // Puts the command's state and the fake host back as at load, for tables
  // whose rows run one after another in one case (the trace settings and
  // the buffer stay as they are).
  void NextCase() {
    QXR::Cli::ResetStateForTesting();
    FakeHost::Get().Reset();
  }

  // The statement or reference in the request buffer.
  std::string Request() const { return std::string(buffer_.data()); }

  // The host's request buffer, of the size the host hands over, and the
  // pointer to it that the command receives.
  std::vector<char> buffer_ = std::vector<char>(QXR_REQUEST_MAX, '\0');
  char* request_ = buffer_.data();
  char processed_ = 'N';
  char send_ = 'N';

 private:
  static void ResetAll() {
    TRC1_Configure(nullptr, nullptr);
    QXR::Cli::ResetStateForTesting();
    FakeHost::Get().Reset();
  }
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_QXR_CLI_TESTING_PLUGIN_TEST_SUPPORT_H_

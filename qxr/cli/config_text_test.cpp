// Copyright the qxr authors.
// Tests of the rendering of an agent configuration into the record's display
// text: the lines, the cut of a long text, and the configurations refused.
#include "qxr/cli/config_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "qxr/agt_cfg/config.h"
#include "testing/trace_capture.h"

namespace {

using QXR::Testing::TraceCapture;

// Builds small agent configurations in memory, renders each with RenderConfigText and compares the
// whole string, so line breaks, indentation and order count as much as the values. Two tests walk
// a table of cases, with SCOPED_TRACE naming the failing row. The last one expects a refusal and
// checks both the returned status and the error line traced on the way.
TEST(ConfigTextTest, CutKeepsWholeLinesAndMarksTheCut) {
  // Lines: "\n  INSTANCE=i" (13), "\n  basic.A=1" (to 25), "\n  basic.B=2" (to 37).
  struct Case {
    std::size_t limit;
    std::string text;
  };
  // The cut marker (line break, two blanks, three dots) takes 6 characters and must fit within the
  // limit too. At 36 the full 37 no longer fit, so basic.B goes and 25 + 6 = 31 remain; 31 is thus
  // the smallest limit that keeps basic.A. At 30 the text falls back to 13 + 6 = 19, and at 18 the
  // marker stands alone.
  const Case cases[] = {
      {37, "\n  INSTANCE=i\n  basic.A=1\n  basic.B=2"},
      {100, "\n  INSTANCE=i\n  basic.A=1\n  basic.B=2"},
      {36, "\n  INSTANCE=i\n  basic.A=1\n  ..."},
      {31, "\n  INSTANCE=i\n  basic.A=1\n  ..."},
      {30, "\n  INSTANCE=i\n  ..."},
      {19, "\n  INSTANCE=i\n  ..."},
      {18, "\n  ..."},
      {6, "\n  ..."},
  };
  QXR::AgentConfig config;
  QXR::ConfigSection* basic =
      config.addInstance(QXR::String("i"))->addSection(QXR::String("basic"));
  basic->setEntry(QXR::String("A"), QXR::String("1"));
  basic->setEntry(QXR::String("B"), QXR::String("2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const QXR::StatusOr<QXR::String> text = QXR::Cli::RenderConfigText(config, c.limit);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->str(), c.text);
    EXPECT_LE(text->length(), c.limit);
  }
}

TEST(ConfigTextTest, InstanceNamesWithoutInstanceObject) {
  struct Case {
    const char* name;
    std::vector<std::string> order;  // "?x" declares x, "x" adds x with basic.K=x
    std::string text;
  };
  // A name without an object gets an INSTANCE line when it comes first, and the entries of "real"
  // then follow under "ghost"; declared later, it leaves no line.
  const Case cases[] = {
      {"first name without object", {"?ghost", "real"}, "\n  INSTANCE=ghost\n  basic.K=real"},
      {"later name without object", {"real", "?ghost"}, "\n  INSTANCE=real\n  basic.K=real"},
      {"only a name", {"?ghost"}, "\n  INSTANCE=ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QXR::AgentConfig config;
    for (const std::string& entry : c.order) {
      if (entry[0] == '?') {
        config.declareInstance(QXR::String(entry.c_str() + 1));
      } else {
        config.addInstance(QXR::String(entry.c_str()))
            ->addSection(QXR::String("basic"))
            ->setEntry(QXR::String("K"), QXR::String(entry.c_str()));
      }
    }
    const QXR::StatusOr<QXR::String> text = QXR::Cli::RenderConfigText(config);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->str(), c.text);
  }
}

TEST(ConfigTextTest, InstanceWithoutSectionsAbandonsTheText) {
  QXR::AgentConfig config;
  // This instance has a section, so the refusal comes from the second one and discards the whole
  // text.
  config.addInstance(QXR::String("i"))->addSection(QXR::String("basic"));
  config.addInstance(QXR::String("j"));  // no section at all
  TraceCapture trace("error");
  const QXR::StatusOr<QXR::String> text = QXR::Cli::RenderConfigText(config);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.status().code(), QXR::Status::Code::kInvalidArgument);
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"ERROR processGetAgentInfoFromQXRDPLY: No sections defined"});
}

}  // namespace

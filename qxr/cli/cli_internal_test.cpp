// Copyright the qxr authors.
// Tests of the plug-in's internal building blocks: the outcome that an
// exported function hands to the host, the trace scope that writes its flow
// lines on every way out, and the owned list of texts.
#include "qxr/cli/cli_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qxr/cli/testing/fake_host.h"
#include "qxr/cli/testing/plugin_test_support.h"
#include "testing/trace_capture.h"

QXR_TRACE_UNIT();

namespace {

using QXR::Cli::Outcome;
using QXR::Cli::TextList;
using QXR::Cli::TraceScope;
using QXR::Testing::FakeHost;
using QXR::Testing::Row;
using QXR::Testing::TraceCapture;

class CliInternalTest : public QXR::Testing::PluginTest {};

TEST_F(CliInternalTest, OutcomeLeavesItsReferenceOnlyWhenItEndsTheRun) {
  struct Case {
    const char* name;
    Outcome outcome;
    int code;
    std::string request;  // after Answer, from a buffer holding "before"
    char processed;
  };
  const Case cases[] = {
      {"success", Outcome(), 0, "before", 'N'},
      {"status passed through", Outcome(5), 5, "before", 'N'},
      {"ending with a reference", Outcome::Ending(9, "013E@S@2@KA@HP"), 9, "013E@S@2@KA@HP", 'Y'},
      {"ended, reference in the buffer", Outcome::Ended(8), 8, "before", 'Y'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::snprintf(buffer_.data(), buffer_.size(), "before");
    char processed = 'N';
    EXPECT_EQ(c.outcome.Answer(&request_, &processed), c.code);
    EXPECT_EQ(Request(), c.request);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(c.outcome.ok(), c.code == 0 && c.processed == 'N');
  }
  // A null flag and a null buffer are left alone.
  EXPECT_EQ(Outcome::Ending(8, "099E@S").Answer(nullptr, nullptr), 8);
}

// A function with three ways out, as the adapters have them.
int Traced(int path) {
  TraceScope trace(&qxr_trace_unit, "traced");
  if (path == 0) return trace.Return(7);
  if (path == 1) return trace.ReturnChar('r');
  return 0;  // no code noted: a plain exit line
}

TEST_F(CliInternalTest, TraceScopeWritesTheExitLineOnEveryWayOut) {
  const std::vector<std::string> expected[] = {
      {"FLOW traced: Entry", "FLOW traced: Exit: 7"},
      {"FLOW traced: Entry", "FLOW traced: Exit: r"},
      {"FLOW traced: Entry", "FLOW traced: Exit"},
  };
  for (int path = 0; path < 3; ++path) {
    SCOPED_TRACE(path);
    TraceCapture trace("flow");
    (void)Traced(path);
    EXPECT_EQ(trace.Lines(), expected[path]);
  }
  TraceCapture off("error");
  (void)Traced(0);
  EXPECT_TRUE(off.Lines().empty());
}

TEST_F(CliInternalTest, ReadTracedNamesAFailedParseAndAnEmptyReply) {
  FakeHost::Get().SetParse("bad", {3, {}});
  FakeHost::Get().SetParse("empty", {0, {}});
  FakeHost::Get().SetParse("one", {0, {Row{"a", "b"}}});
  struct Case {
    const char* reply;
    bool read;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"bad", false, {"ERROR fn: parseSoapResponseIntoArray failed, retCode = [3]"}},
      {"empty", false, {"ERROR fn: parseSoapResponseIntoArray returned 0 rows"}},
      {"one", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    TraceCapture trace("error");
    TextList rows;
    EXPECT_EQ(rows.ReadTraced(&qxr_trace_unit, "fn", c.reply, 2), c.read);
    EXPECT_EQ(trace.Lines(), c.lines);
    if (c.read) {
      EXPECT_EQ(rows.rows(), 1);
      EXPECT_STREQ(rows.text(0, 1), "b");
    }
  }
}

TEST_F(CliInternalTest, OutputListHoldsCopiesOfAtLeastTheAskedCapacity) {
  TextList list;
  ASSERT_TRUE(list.Allocate(2));
  ASSERT_TRUE(list.Set(0, "001U", 5));
  ASSERT_TRUE(list.Set(1, "", 2));
  char** items = *list.address();
  EXPECT_STREQ(items[0], "001U");
  EXPECT_STREQ(items[1], "");
  items[1][1] = 'x';  // the capacity is the host's to use (ASan checks it)
  list.Release();
  EXPECT_EQ(*list.address(), nullptr);
}

}  // namespace

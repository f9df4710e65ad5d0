// Copyright the qxr authors.
// The run endpoints' requests read, and their problems written.
#include "server/run_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace QXR {
namespace Server {
namespace {

// Calls the request parsers and the problem writer directly, with no server or worker behind them.
// The parsers return either a result or a Problem, so each loop asserts which one it got before
// std::get takes it out. Sentences are compared word for word, so a sentence reworded in
// run_api.cpp must be reworded here too. Each table check prints its input, which tells the cases
// apart when one fails.
TEST(RunApiTest, ARunRequestIsReadAsTheAskerMeantIt) {
  // Each row gives a body and all that must come of it. A body that leaves out arguments, output
  // or trace must yield no words, the text form and an empty trace.
  const struct {
    const char* body;
    std::vector<std::string> words;
    bool json;
    std::string trace;
  } cases[] = {
      {R"({"command": "viewagent", "arguments": ["-m", "web01:DB"]})",
       {"-m", "web01:DB"},
       false,
       ""},
      {R"({"command": "viewagent"})", {}, false, ""},
      {R"({"command": "viewagent", "arguments": [], "output": "json", "trace": "flow,hub"})",
       {},
       true,
       "flow,hub"},
      {R"({"command": "viewagent", "output": "text", "trace": "0x40"})", {}, false, "0x40"},
      // Words hold whatever a command line holds, escapes read.
      {R"({"command": "viewagent", "arguments": ["a\tb", "caf\u00e9", "\"q\"", ""]})",
       {"a\tb", "caf\xc3\xa9", "\"q\"", ""},
       false,
       ""},
      // A member the hub does not know is left alone.
      {R"({"command": "viewagent", "arguments": ["-t"], "later": {"x": 1}})", {"-t"}, false, ""},
  };
  for (const auto& c : cases) {
    auto read = ParseRunRequest(c.body, "viewagent");
    // An ASSERT, not an EXPECT: std::get would throw on the wrong alternative, and the failure
    // would no longer show the body.
    ASSERT_TRUE(std::holds_alternative<RunRequest>(read)) << c.body;
    const RunRequest& r = std::get<RunRequest>(read);
    EXPECT_EQ(r.ask.words, c.words) << c.body;
    EXPECT_EQ(r.json, c.json) << c.body;
    EXPECT_EQ(r.ask.trace, c.trace) << c.body;
  }
}

TEST(RunApiTest, WhatIsNoRunRequestIsAProblem) {
  const std::string too_many = [] {
    std::string body = R"({"command": "viewagent", "arguments": [)";
    // Makes 1001 words, one more than the parser takes; the first goes without a comma so that the
    // body stays valid JSON and the count is what refuses it.
    for (int k = 0; k < 1001; ++k) body += k == 0 ? "\"x\"" : ", \"x\"";
    return body + "]}";
  }();
  // Each row breaks one rule, so its sentence shows which check fired. The trace of 65 letters is
  // one over the limit and has only allowed characters, so its length alone refuses it. The last
  // row holds a raw 0xff byte, which is not UTF-8, and so fails in the JSON parser before any
  // member is looked at.
  const struct {
    std::string body;
    int status;
    std::string sentence;
  } cases[] = {
      {"not json", 400, "the run request is not JSON"},
      {"", 400, "the run request is not JSON"},
      {R"(["viewagent"])", 400, "the run request is not a JSON object"},
      {R"({"arguments": []})", 400, "the run request names no command"},
      {R"({"command": 7})", 400, "the run request names no command"},
      {R"({"command": "viewagents"})", 404,
       "this hub runs the command viewagent only, not viewagents"},
      {R"({"command": "viewagent", "arguments": "-m x"})", 400,
       "the run request has arguments that are not a list"},
      {R"({"command": "viewagent", "arguments": ["-m", 3]})", 400,
       "the run request has an argument that is not a string"},
      {too_many, 400, "the run request has more than 1000 arguments"},
      {R"({"command": "viewagent", "output": "xml"})", 400,
       "the run request asks for an output that is neither text nor json"},
      {R"({"command": "viewagent", "output": true})", 400,
       "the run request asks for an output that is neither text nor json"},
      {R"({"command": "viewagent", "trace": ["flow"]})", 400,
       "the run request has a trace that is not a string"},
      {R"({"command": "viewagent", "trace": "flow;rm"})", 400,
       "the run request asks for trace classes that are no names or mask"},
      {R"({"command": "viewagent", "trace": ")" + std::string(65, 'a') + R"("})", 400,
       "the run request asks for a trace longer than a list of classes"},
      {"{\"command\": \"viewagent\", \"arguments\": [\"\xff\"]}", 400,
       "the run request is not JSON"},
  };
  for (const auto& c : cases) {
    auto read = ParseRunRequest(c.body, "viewagent");
    ASSERT_TRUE(std::holds_alternative<Problem>(read)) << c.body;
    const Problem& p = std::get<Problem>(read);
    EXPECT_EQ(p.status, c.status) << c.body;
    // Stops here if the count is wrong, since the next line reads the first sentence.
    ASSERT_EQ(p.sentences.size(), 1u) << c.body;
    EXPECT_EQ(p.sentences[0], c.sentence) << c.body;
  }
}

TEST(RunApiTest, AnAgentsQueryIsReadIntoTheCommandsWords) {
  // The rows cover escapes with capital and small hex digits, '+' as a space, an empty part
  // between two '&', and words in a fixed order whatever the order of the query. An empty query is
  // no error: it gives no words.
  const struct {
    const char* query;
    std::vector<std::string> words;
  } cases[] = {
      {"system=web01:DB", {"-m", "web01:DB"}},
      {"system=web01%3ADB&system=web02%3aMQ", {"-m", "web01:DB", "web02:MQ"}},
      {"type=UX&type=DB&node=web01", {"-t", "UX", "DB", "-n", "web01"}},
      {"node=web01&type=UX", {"-t", "UX", "-n", "web01"}},
      {"system=a+b&&system=c%20d", {"-m", "a b", "c d"}},
      // The command applies its own rules to what it is given.
      {"system=a&type=UX", {"-m", "a", "-t", "UX"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto read = ParseAgentsQuery(c.query);
    ASSERT_TRUE((std::holds_alternative<std::vector<std::string>>(read))) << c.query;
    EXPECT_EQ(std::get<std::vector<std::string>>(read), c.words) << c.query;
  }
  // "%2Dt" must give the same sentence as "-t", which shows that the dash is looked for after
  // unescaping. "%zz" has no hex digits and "%4" one too few; both end as a malformed escape.
  const struct {
    const char* query;
    std::string sentence;
  } bad[] = {
      {"system", "the query part 'system' has no value"},
      {"system=", "the query gives system an empty value"},
      {"system=-t", "the system '-t' begins with '-', which the command would read as an option"},
      {"system=%2Dt", "the system '-t' begins with '-', which the command would read as an option"},
      {"system=%zz", "the query holds a malformed %-escape"},
      {"system=%4", "the query holds a malformed %-escape"},
      {"name=web01", "the query part 'name' is none of system, type and node"},
      {"node=a&node=b", "the query gives more than one node"},
  };
  for (const auto& c : bad) {
    auto read = ParseAgentsQuery(c.query);
    ASSERT_TRUE(std::holds_alternative<Problem>(read)) << c.query;
    EXPECT_EQ(std::get<Problem>(read).status, 400) << c.query;
    EXPECT_EQ(std::get<Problem>(read).sentences[0], c.sentence) << c.query;
  }
}

TEST(RunApiTest, AProblemIsJsonWithEveryMember) {
  Problem p;
  p.status = 404;
  // The quotes in the sentence would break the document if they were not escaped on the way out.
  p.sentences = {"The managed system \"x\" is not known.", "a second one"};
  p.key = "005E@S";
  p.exit = 9;
  p.agents = "[{\"managedSystem\": \"a\"}]";
  // This parse throws on malformed text, so the test also fails when the hand-built JSON is not
  // valid.
  const nlohmann::json j = nlohmann::json::parse(p.Json());
  EXPECT_EQ(j["type"], "about:blank");
  EXPECT_EQ(j["title"], p.sentences[0]);
  EXPECT_EQ(j["sentence"], p.sentences[0]);
  EXPECT_EQ(j["sentences"], nlohmann::json(p.sentences));
  EXPECT_EQ(j["status"], 404);
  EXPECT_EQ(j["key"], "005E@S");
  EXPECT_EQ(j["exit"], 9);
  // Reads through the array to a member, which works only if the agents went in as JSON and not as
  // a quoted string.
  EXPECT_EQ(j["agents"][0]["managedSystem"], "a");
  // Here nothing optional is set: key and exit must be there as null, while agents must be missing
  // altogether.
  const nlohmann::json simple = nlohmann::json::parse(SimpleProblem(400, "bad").Json());
  EXPECT_TRUE(simple["key"].is_null());
  EXPECT_TRUE(simple["exit"].is_null());
  EXPECT_FALSE(simple.contains("agents"));
  // Exit code 70 has no case of its own and stands for the default of 500.
  const struct {
    int exit, status;
  } statuses[] = {{1, 400}, {2, 403}, {5, 502}, {6, 404}, {7, 502}, {8, 502}, {9, 404}, {70, 500}};
  for (const auto& s : statuses) EXPECT_EQ(StatusOfExit(s.exit), s.status) << s.exit;
}

}  // namespace
}  // namespace Server
}  // namespace QXR

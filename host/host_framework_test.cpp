// Copyright the qxr authors.
// Tests of the seven host operations over a hub file made in the test: what
// they hand over, what they keep, and what they print.
#include "qxr/host_framework.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/replies.h"
#include "host/session.h"
#include "host/test_hub.h"
#include "hub/wire/soap.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Host {
namespace {

using Json = nlohmann::json;
using QXR::Testing::TempDir;
using Testing::SourceMessageDir;
using Testing::WriteHubFile;

constexpr char kHubRows[] = R"(
INSERT INTO INODESTS VALUES ('web01', NULL, 'UX', 'ip:#10.0.0.5[1918]<NM>web01</NM>', 'Y',
                             '06.30', '04;a;b;c;d');
INSERT INTO INODESTS VALUES ('web01:DB', 'web01', 'DB', 'ip:#10.0.0.5[1918]<NM>web01</NM>',
                             'N', '06.30', NULL);
INSERT INTO INODESTS VALUES ('web01:MQ', 'web01', 'MQ', 'plain address', '', '07.00', '');
)";

// Frees a values array the way a command does.
void FreeValues(char** values, int count) {
  if (values == nullptr) return;
  for (int k = 0; k < count; ++k) std::free(values[k]);
  std::free(values);
}

class HostOpsTest : public ::testing::Test {
 protected:
  HostOpsTest() : catalogues_(SourceMessageDir()) {
    hub_path_ = dir_.path() + "/test.hub";
    WriteHubFile(hub_path_, kHubRows);
  }

  // A session on `hub`, current until the next call or the end of the test.
  Session& Open(const std::string& hub, OutputFormat format = OutputFormat::kText) {
    current_.reset();
    session_ =
        std::make_unique<Session>(std::make_unique<FileHubLink>(hub, std::chrono::milliseconds(0)),
                                  catalogues_, format, out_, err_);
    current_ = std::make_unique<ScopedSession>(session_.get());
    return *session_;
  }

  // Sends a statement through issueSoapRequest; fails the test unless the
  // hub was reached.
  const char* Ask(const char* statement) {
    char* reply = nullptr;
    int status = -1;
    int rc = issueSoapRequest(session_.get(), statement, nullptr, &reply, &status);
    EXPECT_EQ(rc, 0) << statement;
    EXPECT_EQ(status, 0) << statement;
    EXPECT_NE(reply, nullptr) << statement;
    return reply != nullptr ? reply : "";
  }

  TempDir dir_;
  std::string hub_path_;
  Catalogues catalogues_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<ScopedSession> current_;
};

// The values array of a reply, as texts ("<null>" for a null entry).
std::vector<std::string> Handed(int rc, int rows, int columns, char** values) {
  std::vector<std::string> texts = {"rc " + std::to_string(rc), std::to_string(rows) + " rows"};
  for (int k = 0; rc == 0 && k < rows * columns; ++k) {
    texts.push_back(values[k] != nullptr ? values[k] : "<null>");
  }
  if (rc == 0) FreeValues(values, rows * columns);
  return texts;
}

// Rows kept behind a reply are handed out exactly as decoding the reply
// hands them out (read in place, or by the parser), for awkward values and
// any column count.
TEST(KeptRowsTest, HandOutWhatDecodingTheReplyHandsOut) {
  const std::vector<std::string> columns = {"NODE", "HOSTADDR", "CONTEXT"};
  const std::vector<Hub::Row> rows = {
      {std::string("web01"), std::string("ip:#1[2]<NM>web01</NM>"), std::nullopt},
      {std::string(""), std::string("<NM>a</NM><NM>b</NM>x"), std::string("a\nb\r\tc\x01\x7f")},
      {std::string("&<>\"'"), std::string("<NM>x&y</NM>"), std::string("\xC3\xA9\xFF\xFE]]>")},
      {std::string("<NM>n</NM>"), std::string("no name"), std::string(" lead and trail ")},
  };
  const std::string reply = Hub::EncodeRows(columns, rows);
  for (int count = 1; count <= 4; ++count) {
    int decoded_rows = -1;
    char** decoded = nullptr;
    const int decoded_rc = HandOutRows(reply, count, &decoded_rows, &decoded);
    int kept_rows = -1;
    char** kept = nullptr;
    const int kept_rc = HandOutRows(rows, count, &kept_rows, &kept);
    // The reply as written is read in place; behind a blank, by the parser.
    int parsed_rows = -1;
    char** parsed = nullptr;
    const int parsed_rc = HandOutRows(" " + reply, count, &parsed_rows, &parsed);
    const std::vector<std::string> handed = Handed(kept_rc, kept_rows, count, kept);
    EXPECT_EQ(handed, Handed(decoded_rc, decoded_rows, count, decoded)) << count << " columns";
    EXPECT_EQ(handed, Handed(parsed_rc, parsed_rows, count, parsed)) << count << " columns";
  }
  int n = -1;
  char** none = nullptr;
  EXPECT_EQ(HandOutRows(std::vector<Hub::Row>(), 2, &n, &none), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(HandOutRows(rows, 0, &n, &none), kReplyUnusable);
}

// The session knows the rows of the replies it handed out, while they are
// kept and as they were handed out; any other text is decoded.
TEST_F(HostOpsTest, RowsOfAReplyItHandedOut) {
  Session& session = Open(hub_path_);
  const char* reply = Ask("SELECT NODE, VERSION FROM Z3SRV.INODESTS ORDER BY NODE");
  const Hub::Result* rows = session.RowsOf(reply);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->rows.size(), 3u);
  const std::string copy = reply;
  EXPECT_EQ(session.RowsOf(copy.c_str()), nullptr) << "another text of the same content";
  EXPECT_EQ(session.RowsOf(Ask("SELECT NOPE FROM Z3SRV.INODESTS")), nullptr) << "a fault";
  // A command that writes into the reply it was given: its text is decoded.
  char* writable = const_cast<char*>(reply);
  writable[copy.find("web01:DB") + 6] = 'X';
  EXPECT_EQ(session.RowsOf(reply), nullptr);
  int count = 0;
  char** values = nullptr;
  ASSERT_EQ(parseSoapResponseIntoArray(reply, &count, 2, &values), 0);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(values[2], "web01:XB");
  FreeValues(values, 6);
  session.ReleaseReplies();
  EXPECT_EQ(session.RowsOf(reply), nullptr);
}

// A change anywhere in a reply handed out, one byte or a terminator
// written early, makes the session decode the text; put back as it was,
// the rows stand for it again.
TEST_F(HostOpsTest, RowsOfAReplyChangedAnywhereAreNotUsed) {
  Session& session = Open(hub_path_);
  const char* reply = Ask("SELECT NODE, VERSION FROM Z3SRV.INODESTS ORDER BY NODE");
  char* writable = const_cast<char*>(reply);
  const std::size_t size = std::strlen(reply);
  for (std::size_t at = 0; at < size; ++at) {
    const char was = writable[at];
    for (const char now : {static_cast<char>(was ^ 0x01), '\0'}) {
      writable[at] = now;
      EXPECT_EQ(session.RowsOf(reply), nullptr) << "byte " << at << " of " << size;
    }
    writable[at] = was;
    ASSERT_NE(session.RowsOf(reply), nullptr) << "byte " << at << " put back";
  }
  // A reply too large to be kept twice is told by its digest, in every
  // part of it.
  const char* large =
      Ask("SELECT a.HOSTADDR, b.HOSTADDR, c.HOSTADDR FROM Z3SRV.INODESTS a, Z3SRV.INODESTS b, "
          "Z3SRV.INODESTS c, Z3SRV.INODESTS d, Z3SRV.INODESTS e, Z3SRV.INODESTS f");
  const std::size_t large_size = std::strlen(large);
  ASSERT_GT(large_size, 64u << 10) << large;
  ASSERT_NE(session.RowsOf(large), nullptr);
  char* large_writable = const_cast<char*>(large);
  for (std::size_t at = 0; at < large_size; at += 997) {
    const char was = large_writable[at];
    large_writable[at] = static_cast<char>(was ^ 0x20);
    EXPECT_EQ(session.RowsOf(large), nullptr) << "byte " << at << " of " << large_size;
    large_writable[at] = was;
  }
  large_writable[large_size - 1] = '\0';
  EXPECT_EQ(session.RowsOf(large), nullptr) << "cut short";
}

TEST_F(HostOpsTest, RowsAreHandedOverAsOwnedTexts) {
  Open(hub_path_);
  const char* reply =
      Ask("SELECT NODE, THRUNODE, Z3ONLINE FROM Z3SRV.INODESTS WHERE NODE LIKE 'web01*' "
          "ORDER BY NODE");
  int rows = -1;
  char** values = nullptr;
  ASSERT_EQ(parseSoapResponseIntoArray(reply, &rows, 3, &values), 0);
  ASSERT_EQ(rows, 3);
  ASSERT_NE(values, nullptr);
  const char* expected[] = {"web01", nullptr,    "Y",     "web01:DB", "web01",
                            "N",     "web01:MQ", "web01", ""};
  for (int k = 0; k < 9; ++k) {
    if (expected[k] == nullptr) {
      EXPECT_EQ(values[k], nullptr) << "entry " << k;
    } else {
      ASSERT_NE(values[k], nullptr) << "entry " << k;
      EXPECT_STREQ(values[k], expected[k]) << "entry " << k;
    }
  }
  FreeValues(values, rows * 3);
  // The reply stays the session's until the command's call is over.
  EXPECT_EQ(session_->kept_replies(), 1u);
  session_->ReleaseReplies();
  EXPECT_EQ(session_->kept_replies(), 0u);
}

TEST_F(HostOpsTest, NothingIsHandedOverWithoutRowsOrOnFailure) {
  Open(hub_path_);
  std::string no_rows = Ask("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'none'");
  std::string fault = Ask("DELETE FROM Z3SRV.INODESTS");
  struct Case {
    const char* name;
    const char* reply;
    int columns;
    bool ok;
  } cases[] = {
      {"no rows", no_rows.c_str(), 1, true},
      {"fault reply of a refused statement", fault.c_str(), 1, false},
      {"text that is not XML", "garbage <<", 1, false},
      {"empty text", "", 1, false},
      {"no columns", no_rows.c_str(), 0, false},
      {"negative columns", no_rows.c_str(), -2, false},
      {"null reply", nullptr, 1, false},
  };
  for (const Case& c : cases) {
    int rows = 42;
    char* sentinel[1] = {nullptr};
    char** values = sentinel;
    int status = parseSoapResponseIntoArray(c.reply, &rows, c.columns, &values);
    if (c.ok) {
      EXPECT_EQ(status, 0) << c.name;
    } else {
      EXPECT_NE(status, 0) << c.name;
    }
    EXPECT_EQ(rows, 0) << c.name;
    EXPECT_EQ(values, sentinel) << c.name;
  }
  EXPECT_NE(parseSoapResponseIntoArray(no_rows.c_str(), nullptr, 1, nullptr), 0);
}

TEST_F(HostOpsTest, ChildValues) {
  Open(hub_path_);
  std::string with_child = Ask("SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE = 'web01'");
  std::string without = Ask("SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE = 'web01:MQ'");

  char* value = nullptr;
  ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", with_child.c_str(), &value), 0);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "web01");
  std::free(value);

  value = reinterpret_cast<char*>(&value);  // must be replaced by null
  ASSERT_EQ(parseChildValueFromSoapResponse("HOSTADDR", "NM", without.c_str(), &value), 0);
  EXPECT_EQ(value, nullptr);

  char untouched_text[] = "untouched";
  value = untouched_text;
  EXPECT_NE(parseChildValueFromSoapResponse("HOSTADDR", "NM", "not xml <", &value), 0);
  EXPECT_EQ(value, untouched_text);
  EXPECT_NE(parseChildValueFromSoapResponse(nullptr, "NM", without.c_str(), &value), 0);
  EXPECT_NE(parseChildValueFromSoapResponse("HOSTADDR", "NM", without.c_str(), nullptr), 0);
}

TEST_F(HostOpsTest, AnUnusableHubAnswersTheUnreachableStatus) {
  std::string garbage = dir_.Write("garbage.hub", std::string("\x01\x02not a database\xff", 17));
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", dir_.path() + "/missing.hub"},
      {"garbage bytes", garbage},
      {"a folder", dir_.path()},
  };
  for (const Case& c : cases) {
    Session& session = Open(c.path);
    char* reply = reinterpret_cast<char*>(&reply);
    int status = 0;
    int rc = issueSoapRequest(&session, "SELECT 1", nullptr, &reply, &status);
    EXPECT_EQ(rc, static_cast<int>(QXR_STATUS_HUB_UNREACHABLE)) << c.name;
    EXPECT_EQ(status, static_cast<int>(QXR_STATUS_HUB_UNREACHABLE)) << c.name;
    EXPECT_EQ(reply, nullptr) << c.name;
    EXPECT_FALSE(session.hub().Failure().empty()) << c.name;
    EXPECT_EQ(session.kept_replies(), 0u) << c.name;
  }
}

// Answers handed back to the link lend their storage to later ones, which
// still carry exactly their own reply, rows and fault; rows the session
// still holds elsewhere are never written over.
TEST_F(HostOpsTest, AnswersHandedBackServeLaterOnes) {
  const char* statements[] = {
      "SELECT NODE, HOSTADDR, RESERVED FROM Z3SRV.INODESTS ORDER BY NODE",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web01:DB'",
      "SELECT NOPE FROM Z3SRV.INODESTS",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'none'",
      "SELECT 'a&amp;b' AS A, NULL AS B",
      "SELECT NODE, VERSION FROM Z3SRV.INODESTS ORDER BY NODE DESC",
  };
  FileHubLink recycling(hub_path_, std::chrono::milliseconds(0));
  FileHubLink fresh(hub_path_, std::chrono::milliseconds(0));
  ReplyCache replies;
  std::shared_ptr<const Hub::Result> held;
  for (int round = 0; round < 3; ++round) {
    for (const char* sql : statements) {
      HubAnswer got = recycling.RunReusing(sql, replies.Spare());
      const HubAnswer want = fresh.Run(sql);
      EXPECT_EQ(got.status, want.status) << sql;
      EXPECT_EQ(got.reply, want.reply) << sql;
      EXPECT_EQ(got.fault, want.fault) << sql;
      ASSERT_EQ(got.rows == nullptr, want.rows == nullptr) << sql;
      if (want.rows) {
        EXPECT_EQ(got.rows->rows, want.rows->rows) << sql;
      }
      // One set of rows stays held while its answer goes back.
      if (round == 0 && got.rows && !held) held = got.rows;
      replies.Keep(std::move(got.reply), std::move(got.rows));
      replies.Release();
    }
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->rows.size(), 3u);
  EXPECT_EQ(held->rows[0][0], Hub::Value("web01"));
}

TEST(FileHubLinkTest, NamesTheHubByItsFileName) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/var/lib/qxr/site.hub", "the hub site.hub"},
      {"site.hub", "the hub site.hub"},
      {"../share/qxr/demo/demo.hub", "the hub demo.hub"},
      {"/tmp/", "the hub /tmp/"},
      {"/", "the hub /"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileHubLink(c.path, std::chrono::milliseconds(0)).Name(), c.name) << c.path;
  }
}

TEST_F(HostOpsTest, RequestsNeedTheSessionAsContext) {
  Session& session = Open(hub_path_);
  char* reply = nullptr;
  int status = 0;
  int other = 0;
  EXPECT_NE(issueSoapRequest(&other, "SELECT 1", nullptr, &reply, &status), 0);
  EXPECT_NE(issueSoapRequest(nullptr, "SELECT 1", nullptr, &reply, &status), 0);
  EXPECT_NE(issueSoapRequest(&session, nullptr, nullptr, &reply, &status), 0);
  EXPECT_NE(issueSoapRequest(&session, "SELECT 1", nullptr, nullptr, &status), 0);
  EXPECT_EQ(issueSoapRequest(&session, "SELECT 1", nullptr, &reply, nullptr), 0);
  current_.reset();
  EXPECT_NE(issueSoapRequest(&session, "SELECT 1", nullptr, &reply, &status), 0);
}

TEST_F(HostOpsTest, Authorization) {
  Open(hub_path_);
  EXPECT_EQ(getUserAuthorization(), 1);
  // A missing hub is not a refusal: it is reported as unreachable later.
  Open(dir_.path() + "/missing.hub");
  EXPECT_EQ(getUserAuthorization(), 1);
  current_.reset();
  EXPECT_EQ(getUserAuthorization(), 0);
}

TEST_F(HostOpsTest, AnUnreadableHubIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string locked = dir_.path() + "/locked.hub";
  WriteHubFile(locked, "");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  Open(locked);
  EXPECT_EQ(getUserAuthorization(), 0);
}

TEST_F(HostOpsTest, MessagesGoToTheErrorStream) {
  Open(hub_path_);
  char p1[] = "db02:DB";
  char p2[] = "GETCONFIG";
  char* params[] = {p1, p2};
  EXPECT_EQ(displayMsg("016E@S", nullptr, "hvcagentUsg.xml", 1, 0, 1), 0);
  EXPECT_EQ(displayCliXmlMsg("QXRDP0012E", params, "qxr_ctrl_msg.xml", 2, 0), 0);
  EXPECT_EQ(displayCliXmlMsg("QXRDP9999E", params, "qxr_ctrl_msg.xml", 2, 0), 0);
  EXPECT_EQ(displayMsg("999U", params, "nosuchfile.xml", 1, 1, 0), 0);
  // A null list with a count is not read; the key still shows.
  EXPECT_NE(displayMsg("037U", nullptr, "hvcgroupsUsg.xml", 1, 3, 0), 0);
  EXPECT_NE(displayMsg(nullptr, nullptr, "hvcgroupsUsg.xml", 1, 0, 0), 0);
  EXPECT_EQ(err_.str(),
            "qxrcli: The deployment component could not return the agent's configuration; its "
            "own message follows.\n"
            "qxrcli: QXRDP0012E The deployment command GETCONFIG failed on the managed system "
            "db02:DB. Check that its agent is installed and running, then try again.\n"
            "qxrcli: message QXRDP9999E (qxr_ctrl_msg.xml): db02:DB, GETCONFIG\n"
            "qxrcli: " +
                SourceMessageDir() +
                "/nosuchfile.xml: cannot open the message "
                "catalogue; its messages are shown by their keys\n"
                "qxrcli: message 999U (nosuchfile.xml): db02:DB\n"
                "qxrcli: Type r to remove or u to uninstall.\n");
  EXPECT_EQ(out_.str(), "");
}

// Builds the lists of an agent block as the command does.
struct Lists {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<char*> key_ptrs;
  std::vector<char*> value_ptrs;
  Lists(std::vector<std::string> k, std::vector<std::string> v)
      : keys(std::move(k)), values(std::move(v)) {
    for (std::string& s : keys) key_ptrs.push_back(s.data());
    for (std::string& s : values) value_ptrs.push_back(s.data());
  }
  int Output(const char* file) {
    char** k = key_ptrs.data();
    char** v = value_ptrs.data();
    return vOutputResourceData(&k, file, 1, static_cast<int>(keys.size()), &v, 0);
  }
};

TEST_F(HostOpsTest, ResourceOutputInTextForm) {
  Open(hub_path_);
  Lists first({"001U", "002U", "003U", "004U"}, {"web01:DB", "DB", "06.30.04", "N"});
  Lists second({"001U", "002U", "003U", "004U", "005U"},
               {"web01:MQ", "MQ", "07.00.XX", "", "\n  INSTANCE=main\n  basic.PORT=1"});
  Lists prompt({"037U"}, {" "});
  EXPECT_EQ(first.Output("hvcagentUsg.xml"), 0);
  EXPECT_EQ(second.Output("hvcagentUsg.xml"), 0);
  EXPECT_EQ(prompt.Output("hvcgroupsUsg.xml"), 0);
  EXPECT_EQ(out_.str(),
            "Managed system: web01:DB\n"
            "Product code  : DB\n"
            "Version       : 06.30.04\n"
            "Online        : N\n"
            "\n"
            "Managed system: web01:MQ\n"
            "Product code  : MQ\n"
            "Version       : 07.00.XX\n"
            "Online        :\n"
            "Configuration :\n"
            "  INSTANCE=main\n"
            "  basic.PORT=1\n"
            "\n"
            "Type r to remove or u to uninstall.\n");
  session_->Finish();  // no-op in text form
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(session_->agents(), 2u);
}

TEST_F(HostOpsTest, ResourceOutputInJsonForm) {
  Open(hub_path_, OutputFormat::kJson);
  Lists first({"001U", "002U", "003U", "004U"}, {"web01:DB", "DB", "06.30.04", "N"});
  Lists second({"001U", "002U", "003U", "004U", "005U"},
               {"web01:MQ", "MQ", "07.00.XX", "Y", "\n  INSTANCE=main\n  basic.PORT=1"});
  Lists prompt({"037U"}, {" "});
  EXPECT_EQ(first.Output("hvcagentUsg.xml"), 0);
  // Each agent is written as it is shown, not held to the end.
  const std::string after_first = out_.str();
  EXPECT_EQ(after_first.rfind("[\n  {\n    \"managedSystem\": \"web01:DB\",", 0), 0u)
      << after_first;
  EXPECT_EQ(prompt.Output("hvcgroupsUsg.xml"), 0);
  EXPECT_EQ(out_.str(), after_first);
  EXPECT_EQ(second.Output("hvcagentUsg.xml"), 0);
  session_->Finish();
  session_->Finish();  // closed once only
  Json expected = Json::parse(R"([
    {"managedSystem":"web01:DB","productCode":"DB","version":"06.30.04","online":false,
     "configuration":null},
    {"managedSystem":"web01:MQ","productCode":"MQ","version":"07.00.XX","online":true,
     "configuration":[{"name":"INSTANCE","value":"main"},{"name":"basic.PORT","value":"1"}]}
  ])");
  EXPECT_EQ(Json::parse(out_.str()), expected);
  // Anything but an agent block stays off the document.
  EXPECT_EQ(err_.str(), "Type r to remove or u to uninstall.\n");
}

TEST_F(HostOpsTest, ResourceOutputRefusesBadLists) {
  Open(hub_path_);
  char** null_list = nullptr;
  Lists one({"001U"}, {"x"});
  char** keys = one.key_ptrs.data();
  EXPECT_NE(vOutputResourceData(nullptr, "hvcagentUsg.xml", 1, 1, &keys, 0), 0);
  EXPECT_NE(vOutputResourceData(&keys, "hvcagentUsg.xml", 1, 1, &null_list, 0), 0);
  EXPECT_NE(vOutputResourceData(&keys, "hvcagentUsg.xml", 1, -1, &keys, 0), 0);
  EXPECT_NE(vOutputResourceData(&keys, nullptr, 1, 1, &keys, 0), 0);
  EXPECT_EQ(out_.str(), "");
  current_.reset();
  EXPECT_NE(one.Output("hvcagentUsg.xml"), 0);
  EXPECT_NE(displayMsg("037U", nullptr, "hvcgroupsUsg.xml", 1, 0, 0), 0);
}

// A hub link that fails inside, as an allocation failure would.
class ThrowingHubLink : public HubLink {
 public:
  HubAnswer Run(std::string_view) override { throw std::bad_alloc(); }
  bool MayQuery() const override { return true; }
  std::string Name() const override { return "the hub t.hub"; }
  std::string Failure() const override { return ""; }
};

// A host operation that fails inside answers its failure result instead
// of letting the exception into the command, and marks the session.
TEST_F(HostOpsTest, AFailureInsideAnOperationStaysInTheHost) {
  Session session(std::make_unique<ThrowingHubLink>(), catalogues_, OutputFormat::kText, out_,
                  err_);
  ScopedSession current(&session);
  char* reply = nullptr;
  int status = 0;
  EXPECT_NE(issueSoapRequest(&session, "SELECT 1", nullptr, &reply, &status), 0);
  EXPECT_NE(status, 0);
  ASSERT_NE(session.failed_call(), nullptr);
  EXPECT_STREQ(session.failed_call(), "issueSoapRequest");
  // The first failed operation is the one named.
  session.NoteFailedCall("displayMsg");
  EXPECT_STREQ(session.failed_call(), "issueSoapRequest");
}

// Standard output that fails: the command is told at once, the user once.
TEST_F(HostOpsTest, ResourceOutputThatCannotBeWritten) {
  for (OutputFormat format : {OutputFormat::kText, OutputFormat::kJson}) {
    Open(hub_path_, format);
    err_.str("");
    out_.setstate(std::ios::badbit);
    Lists agent({"001U", "002U"}, {"web01:DB", "DB"});
    EXPECT_NE(agent.Output("hvcagentUsg.xml"), 0);
    EXPECT_NE(agent.Output("hvcagentUsg.xml"), 0);
    EXPECT_TRUE(session_->output_failed());
    session_->Finish();
    EXPECT_EQ(err_.str().rfind("qxrcli: standard output cannot be written: ", 0), 0u) << err_.str();
    EXPECT_EQ(err_.str().find('\n'), err_.str().size() - 1) << err_.str();
    out_.clear();
  }
}

// An installation without its catalogues still says what each message is,
// and says once per file why it reads as keys.
TEST_F(HostOpsTest, MissingCataloguesAreNamedOnce) {
  TempDir no_messages;
  Catalogues none(no_messages.path());
  Session session(
      std::make_unique<FileHubLink>(dir_.path() + "/missing.hub", std::chrono::milliseconds(0)),
      none, OutputFormat::kText, out_, err_);
  ScopedSession current(&session);
  char p1[] = "db02:DB";
  char* params[] = {p1};
  EXPECT_EQ(displayMsg("016E@S", nullptr, "hvcagentUsg.xml", 1, 0, 1), 0);
  EXPECT_EQ(displayMsg("016E@S", nullptr, "hvcagentUsg.xml", 1, 0, 1), 0);
  EXPECT_EQ(displayCliXmlMsg("QXRDP0012E", params, "qxr_ctrl_msg.xml", 1, 0), 0);
  char* reply = nullptr;
  int status = 0;
  (void)issueSoapRequest(&session, "SELECT 1", nullptr, &reply, &status);
  session.ShowReference("014E@C");
  session.ShowReference("SELECT 1");  // a statement names no catalogue
  const std::string& dir = no_messages.path();
  const std::string hub = dir_.path() + "/missing.hub";
  EXPECT_EQ(err_.str(), "qxrcli: " + dir +
                            "/hvcagentUsg.xml: cannot open the message catalogue; its "
                            "messages are shown by their keys\n"
                            "qxrcli: message 016E@S (hvcagentUsg.xml)\n"
                            "qxrcli: message 016E@S (hvcagentUsg.xml)\n"
                            "qxrcli: " +
                            dir +
                            "/qxr_ctrl_msg.xml: cannot open the message catalogue; its "
                            "messages are shown by their keys\n"
                            "qxrcli: message QXRDP0012E (qxr_ctrl_msg.xml): db02:DB\n"
                            "qxrcli: " +
                            dir +
                            "/qxrcli_msg.xml: cannot open the message catalogue; its "
                            "messages are shown by their keys\n"
                            "qxrcli: message 014E@C (the hub missing.hub: hub file " +
                            hub +
                            ": No such file or directory)\n"
                            "qxrcli: message SELECT 1\n");
  Lists agent({"001U", "002U"}, {"web01:DB", "DB"});
  EXPECT_EQ(agent.Output("hvcagentUsg.xml"), 0);
  EXPECT_EQ(out_.str(), "001U: web01:DB\n002U: DB\n");
}

}  // namespace
}  // namespace Host
}  // namespace QXR

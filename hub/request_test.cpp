// Copyright the qxr authors.
// A request answered by a store, over a store of the test's own: the request
// envelope and the statement as the plug-in writes it get the same reply,
// faults keep their kind and the reason a reader of the envelope finds, and
// the storage of a result handed back is written over.
#include "hub/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hub/wire/soap.h"

namespace QXR {
namespace Hub {
namespace {

// Answers by the statement: its text as one row, or the fault it names.
class EchoStore : public Store {
 public:
  Result Select(std::string_view sql) override {
    ++selects;
    last = std::string(sql);
    if (sql == "refused") return Result::Fault(FaultKind::kRefused, "statement refused: no");
    if (sql == "gone") return Result::Fault(FaultKind::kUnavailable, "the database went away");
    if (sql == "control") return Result::Fault(FaultKind::kFailed, "bad \x01 byte");
    return Result::Rows({"S"}, {Row{std::string(sql)}});
  }
  void SetStatementTimeout(std::chrono::milliseconds /*budget*/) override {}
  int selects = 0;
  std::string last;
};

TEST(RequestTest, TheEnvelopeAndTheStatementGetTheSameReply) {
  const struct {
    const char* statement;  // as the plug-in writes it
    const char* runs;       // what the store is given; null: nothing runs
    FaultKind fault;
  } cases[] = {
      {"SELECT 1", "SELECT 1", FaultKind::kNone},
      {"SELECT '&lt;NM&gt;web01&lt;/NM&gt;' AS A", "SELECT '<NM>web01</NM>' AS A",
       FaultKind::kNone},
      {"SELECT 'R&amp;D'", "SELECT 'R&D'", FaultKind::kNone},
      {"refused", "refused", FaultKind::kRefused},
      {"gone", "gone", FaultKind::kUnavailable},
      {"control", "control", FaultKind::kFailed},
      {"SELECT 'R&D'", nullptr, FaultKind::kBadRequest},
      {"SELECT 1 WHERE 1 < 2", nullptr, FaultKind::kBadRequest},
      {"SELECT <b/>", nullptr, FaultKind::kBadRequest},
  };
  for (const auto& c : cases) {
    EchoStore by_envelope;
    const Reply want = HandleRequest(by_envelope, EncodeSelectRequest(c.statement));
    EchoStore by_statement;
    Result result;
    Reply got;
    HandleStatement(by_statement, c.statement, &result, &got);

    EXPECT_EQ(want.fault, c.fault) << c.statement;
    EXPECT_EQ(got.fault, want.fault) << c.statement;
    EXPECT_EQ(got.envelope, want.envelope) << c.statement;
    EXPECT_EQ(got.reason, want.reason) << c.statement;
    EXPECT_EQ(result.fault, c.fault) << c.statement;
    if (c.runs == nullptr) {
      EXPECT_EQ(by_statement.selects, 0) << c.statement;
      EXPECT_EQ(by_envelope.selects, 0) << c.statement;
    } else {
      EXPECT_EQ(by_statement.last, c.runs) << c.statement;
      EXPECT_EQ(by_envelope.last, c.runs) << c.statement;
    }
    if (c.fault == FaultKind::kNone) {
      EXPECT_EQ(got.reason, "") << c.statement;
      EXPECT_EQ(got.envelope, EncodeRows({"S"}, {Row{std::string(c.runs)}})) << c.statement;
      ASSERT_EQ(result.rows.size(), 1u) << c.statement;
    } else {
      // The reason as the envelope carries it: a control byte shown as \xNN.
      EXPECT_EQ(got.reason, FaultReason(got.envelope).value_or("<none>")) << c.statement;
      EXPECT_FALSE(got.reason.empty()) << c.statement;
      EXPECT_TRUE(result.rows.empty()) << c.statement;
    }
  }
}

TEST(RequestTest, AFaultReplacesRowsAndRowsReplaceAFault) {
  EchoStore store;
  Result result;
  Reply reply;
  HandleStatement(store, "SELECT 1", &result, &reply);
  ASSERT_EQ(reply.fault, FaultKind::kNone);
  HandleStatement(store, "refused", &result, &reply);
  EXPECT_EQ(reply.fault, FaultKind::kRefused);
  EXPECT_EQ(reply.envelope, EncodeFault("statement refused: no"));
  EXPECT_TRUE(result.rows.empty());
  HandleStatement(store, "SELECT 2", &result, &reply);
  EXPECT_EQ(reply.fault, FaultKind::kNone);
  EXPECT_EQ(reply.reason, "");
  EXPECT_EQ(reply.envelope, EncodeRows({"S"}, {Row{"SELECT 2"}}));
}

TEST(RequestTest, SoapReplySizeIsTheEncodingsOwn) {
  const ReplySize& size = SoapReplySize();
  EXPECT_EQ(size.Envelope(), EncodedEnvelopeBytes());
  EXPECT_EQ(size.Row(), EncodedRowBytes());
  const std::string_view value = "a<b>&c";
  EXPECT_EQ(size.Value("HOSTADDR", &value), EncodedValueBytes("HOSTADDR", &value));
  EXPECT_EQ(size.Value("count(*)", nullptr), EncodedValueBytes("count(*)", nullptr));
  // Bounds of what EncodeRows writes.
  const std::vector<std::string> columns = {"count(*)", "HOSTADDR"};
  const std::vector<Row> rows = {Row{std::nullopt, std::string(value)}};
  EXPECT_LE(EncodeRows(columns, rows).size(), size.Envelope() + size.Row() +
                                                  size.Value(columns[0], nullptr) +
                                                  size.Value(columns[1], &value));
}

}  // namespace
}  // namespace Hub
}  // namespace QXR

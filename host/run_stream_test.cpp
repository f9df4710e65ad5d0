// Copyright the qxr authors.
// The run stream: its records written and read back, every byte of a
// field kept, what is no stream refused; and a run recorded where it is
// made and shown where it was asked for prints what showing it directly
// prints, byte for byte.
#include "host/run_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "host/catalogue.h"
#include "host/program.h"
#include "host/remote_run.h"
#include "host/run_recorder.h"
#include "host/session.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Host {
namespace {

// Keeps copies, because the reader parses each line into the same RunRecord and would overwrite
// one that was only referred to.
struct Keep : RunStreamReader::Handler {
  Status Record(RunRecord& r) override {
    records.push_back(r);
    return Status::Ok();
  }
  std::vector<RunRecord> records;
};

// Writes each case as a record and parses it back, so that AppendEscaped and SplitFields are held
// to undo each other.
TEST(RunStreamTest, EveryByteOfAFieldComesBack) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  // The cases mix empty fields, each escaped byte, text that already looks like an escape, and all
  // 256 byte values. The string with a NUL inside is given its length, 10, since it would
  // otherwise end at the NUL.
  const std::vector<std::vector<std::string>> cases = {
      {"hvcagentUsg.xml", "001U", "web01:DB"},
      {""},
      {"", "", ""},
      {"tab\there", "line\nend", "cr\rhere", "back\\slash", "\\t is no tab"},
      {all_bytes, "\xff\xfe not UTF-8", std::string("nul\0inside", 10)},
      {"\\", "\\\\", "\t", "\n\n", "\r\n", "trailing\\"},
  };
  for (const auto& fields : cases) {
    std::vector<std::string_view> views(fields.begin(), fields.end());
    std::string line;
    // An M record needs two fields, so the case of a single empty field is replaced by "f" and
    // "k"; for it only the shape of the line and the tag are checked.
    AppendRunRecord(line, 'M', views.size() >= 2 ? views : std::vector<std::string_view>{"f", "k"});
    ASSERT_EQ(line.back(), '\n');
    // One record is one line: nothing inside it ends a line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    RunRecord record;
    ASSERT_TRUE(ParseRunRecord(std::string_view(line).substr(0, line.size() - 1), &record).ok())
        << line;
    EXPECT_EQ(record.tag, 'M');
    if (views.size() >= 2) {
      EXPECT_EQ(record.fields, fields);
    }
  }
}

TEST(RunStreamTest, TextsAreCutIntoPiecesThatJoinToTheText) {
  // 131082 letters and six more bytes make 131088, which is cut into 65536, 65536 and 16. The
  // bytes that need escapes all fall in the last piece.
  const std::string text = std::string(kRunTextPiece * 2 + 10, 'a') + "\n\t\\end";
  std::string stream;
  AppendRunText(stream, 'T', text);
  AppendRunText(stream, 'O', "");
  Keep keep;
  RunStreamReader reader(keep);
  ASSERT_TRUE(reader.Feed(kRunStreamHeader).ok());
  ASSERT_TRUE(reader.Feed(stream).ok());
  // Three T records and none for the empty O text.
  ASSERT_EQ(keep.records.size(), 3u);
  std::string joined;
  for (const RunRecord& r : keep.records) {
    EXPECT_EQ(r.tag, 'T');
    // The limit holds for the text as it reads back, not for the longer escaped line.
    EXPECT_LE(r.fields[0].size(), kRunTextPiece);
    joined += r.fields[0];
  }
  EXPECT_EQ(joined, text);
}

// Takes an end through the whole path: AppendRunEnd, the reader, then ParseRunEnd. The cases put a
// tab and a line end into the free texts and a negative number into the result.
TEST(RunStreamTest, TheEndOfARunComesBackWhole) {
  const struct {
    CycleOutcome::End end;
    int result;
    char processed, send;
    std::string request, failure, fault, failed_call;
  } cases[] = {
      {CycleOutcome::End::kFinished, 0, 'Y', 'N', "", "", "", ""},
      {CycleOutcome::End::kFailed, 9, 'Y', 'Y', "005E@S@2@web01:X@HP", "", "no such column: X", ""},
      {CycleOutcome::End::kFailed, -3, 'N', 'N', "tab\tand\nline", "", "", "displayMsg"},
      {CycleOutcome::End::kHostFailure, 0, 'N', 'N', "", "the command failed\twith", "", ""},
  };
  for (const auto& c : cases) {
    RunEnd end;
    end.outcome.end = c.end;
    end.outcome.result = c.result;
    end.outcome.processed = c.processed;
    end.outcome.send = c.send;
    end.outcome.request = c.request;
    end.outcome.failure = c.failure;
    // The two counts differ from each other and from the fault count, so that fields read in the
    // wrong order would show.
    end.outcome.calls = 17;
    end.statements = 502;
    // Only the case with a fault text gets a count of 3 and an unreachable reason; the others
    // check that zero and empty come back as such.
    end.faults = c.fault.empty() ? 0 : 3;
    end.first_fault = c.fault;
    end.failed_call = c.failed_call;
    end.unreachable = c.fault.empty() ? "" : "the store does not answer: gone";
    std::string stream = kRunStreamHeader;
    AppendRunEnd(stream, end);
    Keep keep;
    RunStreamReader reader(keep);
    ASSERT_TRUE(reader.Feed(stream).ok()) << stream;
    EXPECT_TRUE(reader.ended());
    ASSERT_EQ(keep.records.size(), 1u);
    StatusOr<RunEnd> back = ParseRunEnd(keep.records[0]);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->outcome.end, c.end);
    EXPECT_EQ(back->outcome.result, c.result);
    EXPECT_EQ(back->outcome.processed, c.processed);
    EXPECT_EQ(back->outcome.send, c.send);
    EXPECT_EQ(back->outcome.request, c.request);
    EXPECT_EQ(back->outcome.failure, c.failure);
    EXPECT_EQ(back->outcome.calls, 17);
    EXPECT_EQ(back->statements, 502);
    EXPECT_EQ(back->faults, c.fault.empty() ? 0 : 3);
    EXPECT_EQ(back->first_fault, c.fault);
    EXPECT_EQ(back->failed_call, c.failed_call);
    EXPECT_EQ(back->unreachable, c.fault.empty() ? "" : "the store does not answer: gone");
  }
}

// However the stream is cut into pieces, the same records come.
TEST(RunStreamTest, PiecesOfAnySizeGiveTheSameRecords) {
  std::string stream = kRunStreamHeader;
  AppendRunRecord(stream, 'R', {"hvcagentUsg.xml", "001U", "a\tb", "004U", "Y"});
  AppendRunText(stream, 'T', "2027 line one\nline two\n");
  AppendRunRecord(stream, 'M', {"qxrcli_msg.xml", "005E@S", "p1", ""});
  RunEnd end;
  end.outcome.processed = 'Y';
  AppendRunEnd(stream, end);
  // The records of the stream fed in one piece are the measure for every other cut.
  Keep whole;
  RunStreamReader whole_reader(whole);
  ASSERT_TRUE(whole_reader.Feed(stream).ok());
  // With size 1 each escape is split between its backslash and its letter, and the header comes
  // byte by byte. With 64 the first piece holds the header (10 bytes), the whole R record (35) and
  // the first 19 bytes of the T record.
  for (std::size_t size : {1, 2, 3, 7, 64}) {
    Keep pieces;
    RunStreamReader reader(pieces);
    for (std::size_t at = 0; at < stream.size(); at += size) {
      // The last piece may be shorter than `size`; substr stops at the end of the stream.
      ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(at, size)).ok()) << size;
    }
    EXPECT_TRUE(reader.ended()) << size;
    ASSERT_EQ(pieces.records.size(), whole.records.size()) << size;
    for (std::size_t k = 0; k < pieces.records.size(); ++k) {
      EXPECT_EQ(pieces.records[k].tag, whole.records[k].tag) << size;
      EXPECT_EQ(pieces.records[k].fields, whole.records[k].fields) << size;
    }
  }
}

// One case for each reason the reader can give, then ends that have the right number of fields but
// values that ParseRunEnd refuses.
TEST(RunStreamTest, WhatIsNoRunStreamIsRefused) {
  // Cases that begin with this get past the header check, so it is the record after it that is
  // refused.
  const std::string h = kRunStreamHeader;
  // The overlong record has no line end on purpose: only the size check in Feed can refuse it,
  // since without one no line is ever parsed.
  const struct {
    const char* name;
    std::string stream;
    std::string reason;
  } cases[] = {
      {"no header", "R\tf\n", "(no run stream header)"},
      {"another version", "qxr-run 2\n", "(no run stream header)"},
      {"an HTML page", "<html>\n", "(no run stream header)"},
      {"an empty record", h + "\n", "(an empty record)"},
      {"a tag of two letters", h + "RR\tf\n", "(a field without its tab)"},
      {"an unknown tag", h + "Z\tx\n", "(a record of no known kind)"},
      {"resources without their file", h + "R\n", "(a record with the wrong number of fields)"},
      {"a key without its value", h + "R\tf\tk\n", "(a record with the wrong number of fields)"},
      {"a message without its key", h + "M\tf\n", "(a record with the wrong number of fields)"},
      {"a trace of two fields", h + "T\ta\tb\n", "(a record with the wrong number of fields)"},
      {"an end of eleven fields", h + "E\tfinished\t0\tY\tN\t1\t1\t\t\t0\t\t\n",
       "(a record with the wrong number of fields)"},
      {"an unknown escape", h + "T\ta\\qb\n", "(an unknown escape)"},
      {"a backslash at the end", h + "T\tab\\\n", "(a backslash at the end of a record)"},
      {"a record after the end", h + "F\tgone\nT\tmore\n", "(a record after the end of the run)"},
      {"a record too long", h + "T\t" + std::string(kMaxRunRecord + 1, 'x'),
       "(a record over " + std::to_string(kMaxRunRecord) + " bytes)"},
  };
  for (const auto& c : cases) {
    Keep keep;
    RunStreamReader reader(keep);
    Status s = reader.Feed(c.stream);
    ASSERT_FALSE(s.ok()) << c.name;
    // The whole sentence is compared, so a stream refused for another reason than the one meant
    // fails the test.
    EXPECT_EQ(s.message(), "the run stream is not well-formed " + c.reason) << c.name;
    // Once failed, it stays failed.
    EXPECT_FALSE(reader.Feed("T\tx\n").ok()) << c.name;
  }
  // Built by hand, since the reader checks only the tag and the number of fields, and these ends
  // would pass it.
  RunRecord record;
  record.tag = 'E';
  // Twelve fields each, with one thing wrong: a result that is no number, an unknown kind of end,
  // a flag of two letters, a negative fault count, an empty fault count.
  const std::vector<std::vector<std::string>> bad_ends = {
      {"finished", "x", "Y", "N", "1", "1", "", "", "0", "", "", ""},
      {"over", "0", "Y", "N", "1", "1", "", "", "0", "", "", ""},
      {"failed", "0", "YY", "N", "1", "1", "", "", "0", "", "", ""},
      {"failed", "0", "Y", "N", "1", "1", "", "", "-1", "", "", ""},
      {"failed", "0", "Y", "N", "1", "1", "", "", "", "", "", ""},
  };
  for (const auto& fields : bad_ends) {
    record.fields = fields;
    EXPECT_FALSE(ParseRunEnd(record).ok()) << fields[0] << " " << fields[8];
  }
}

// A hub whose name messages use, and that answers every statement with a
// fault.
class NamedHub : public HubLink {
 public:
  // The fault repeats the statement, so the first of several can be told from the rest: after X0,
  // X1 and X2 it must be "no such column: X0".
  HubAnswer Run(std::string_view statement) override {
    HubAnswer answer;
    answer.fault = "no such column: " + std::string(statement);
    return answer;
  }
  bool MayQuery() const override { return true; }
  std::string Name() const override { return "the hub demo.hub"; }
  std::string Failure() const override { return {}; }
};

// One display call of a command, made on a session.
struct Call {
  // The kind decides which of the fields below are read: a console call uses only `values`, a
  // message of either sort only `file` and `keys`.
  enum Kind { kResources, kMessage, kDeployment, kConsole } kind;
  std::string file;
  std::vector<std::string> keys;    // or the message key and its parameters
  std::vector<std::string> values;  // or the console text
};

// Both kinds of message read keys[0] and a console call reads values[0] without a check, so a new
// case must supply them.
void Make(Session& session, const Call& call) {
  switch (call.kind) {
    case Call::kResources:
      session.OutputResources(call.file, call.keys, call.values);
      break;
    case Call::kMessage:
      // The first of `keys` is the message key and the rest are its parameters: {"016E@S",
      // "web01:DB"} shows message 016E@S with one parameter.
      session.ShowMessage(call.file, call.keys[0],
                          std::vector<std::string>(call.keys.begin() + 1, call.keys.end()));
      break;
    case Call::kDeployment:
      session.ShowDeploymentMessage(
          call.file, call.keys[0],
          std::vector<std::string>(call.keys.begin() + 1, call.keys.end()));
      break;
    case Call::kConsole:
      session.ShowCommandOutput(call.values[0]);
      break;
  }
}

// What a user of the run would notice; the direct and the remote run must agree in all three.
struct Printed {
  std::string out, err;
  int code = 0;
};

// The calls made on a session that shows them, then the outcome reported.
Printed Direct(const std::vector<Call>& calls, const CycleOutcome& outcome, OutputFormat format,
               int faults) {
  Catalogues catalogues(QXR_SOURCE_DIR "/share/messages");
  std::ostringstream out, err;
  Session session(std::make_unique<NamedHub>(), catalogues, format, out, err);
  // Each statement sent is answered with a fault by NamedHub, so the session has seen `faults` of
  // them before anything is shown.
  for (int k = 0; k < faults; ++k) session.Send("X" + std::to_string(k));
  for (const Call& call : calls) Make(session, call);
  Printed p;
  p.code = Report(outcome, session);
  session.Finish();
  // Read only after Report and Finish, so that whatever these two print is compared as well.
  p.out = out.str();
  p.err = err.str();
  return p;
}

// The same calls recorded where the command runs, then shown elsewhere.
Printed Remote(const std::vector<Call>& calls, const CycleOutcome& outcome, OutputFormat format,
               int faults) {
  // Nothing reads the pipe until the recording is over, so a whole recorded run must fit into the
  // pipe's buffer; a case with much longer texts would block in write for good.
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  {
    // The recording side gets no catalogue directory, and streams that nobody looks at: texts are
    // looked up only where the run is shown. Its format is kText in every case for the same
    // reason.
    Catalogues none{std::string()};
    std::ostringstream unused;
    Session at_hub(std::make_unique<NamedHub>(), none, OutputFormat::kText, unused, unused);
    RunRecorder recorder(pipe_fds[1]);
    // Must come before the calls are made, so that they reach the recorder instead of the unused
    // streams.
    at_hub.RecordInstead(&recorder);
    for (int k = 0; k < faults; ++k) at_hub.Send("X" + std::to_string(k));
    for (const Call& call : calls) {
      if (call.kind == Call::kConsole) {
        // Goes straight to the recorder as O text, the way CaptureStandardStreams hands over what
        // a command writes to its standard output.
        recorder.Text('O', call.values[0]);
      } else {
        Make(at_hub, call);
      }
    }
    RunEnd end;
    end.outcome = outcome;
    // The session that shows the run sends no statements of its own, so the faults can reach it
    // only through the E record.
    end.faults = static_cast<long>(at_hub.faults());
    end.first_fault = at_hub.first_fault();
    recorder.Finish(end);
    // With the last write end closed, read returns 0 once the pipe is empty; left open, the loop
    // below would wait forever.
    close(pipe_fds[1]);
  }
  // Put in front by hand, because the recorder leaves the header to whoever hands the stream on.
  std::string stream = kRunStreamHeader;
  char piece[4096];
  for (ssize_t n; (n = read(pipe_fds[0], piece, sizeof piece)) > 0;) {
    stream.append(piece, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  Catalogues catalogues(QXR_SOURCE_DIR "/share/messages");
  std::ostringstream out, err;
  Session session(std::make_unique<NamedHub>(), catalogues, format, out, err);
  // Takes the place that Keep has in the tests above: the reader hands it each record, and it
  // shows them on `session`.
  RunRenderer renderer(session);
  RunStreamReader reader(renderer);
  EXPECT_TRUE(reader.Feed(stream).ok());
  EXPECT_TRUE(renderer.ended());
  Printed p;
  // The outcome is the one that came through the stream, not the `outcome` given to this function,
  // so a field lost on the way would show in what Report prints or returns.
  p.code = Report(renderer.outcome(), session);
  session.Finish();
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Runs the same calls through Direct and Remote and compares what comes out, so no expected output
// is written down here.
TEST(RemoteRunTest, ARecordedRunShowsAsTheRunItself) {
  const std::vector<std::string> agent_keys = {"001U", "002U", "003U", "004U", "005U"};
  const Call db{Call::kResources,
                "hvcagentUsg.xml",
                agent_keys,
                {"web01:DB", "DB", "06.30.01", "Y", "  INSTANCE=primary\n  basic.PORT=1918"}};
  // Values that are easily spoiled on the way or when shown: a terminal escape sequence, a tab,
  // bytes that are not UTF-8, a line end and an empty value.
  const Call odd{Call::kResources,
                 "hvcagentUsg.xml",
                 {"001U", "002U", "003U", "004U"},
                 {"esc\x1b[31m\ttab", "\xff\xfe", "line\nend", ""}};
  const Call prompt{Call::kResources, "hvcgroupsUsg.xml", {"037U"}, {""}};
  const Call missing{Call::kMessage, "hvcagentUsg.xml", {"016E@S", "web01:DB"}, {}};
  // A parameter with a tab in it and an empty last one: the first must not split into two fields,
  // the second must not be dropped.
  const Call unknown{Call::kMessage, "nosuch.xml", {"999E", "a\tb", ""}, {}};
  const Call deploy{Call::kDeployment, "qxr_ctrl_msg.xml", {"QXRDP0012E", "x", "y"}, {}};
  const Call console{Call::kConsole, "", {}, {"a console line\n"}};
  CycleOutcome finished;
  finished.processed = 'Y';
  CycleOutcome not_found;
  not_found.end = CycleOutcome::End::kFailed;
  not_found.result = 9;
  not_found.processed = 'Y';
  not_found.request = "005E@S@2@web01:XX@HP";
  CycleOutcome deployment;
  deployment.end = CycleOutcome::End::kFailed;
  deployment.result = 7;
  deployment.processed = 'Y';
  deployment.request = "SELECT RETVAL FROM QXR.QXRDPLY";
  CycleOutcome broke;
  broke.end = CycleOutcome::End::kHostFailure;
  broke.failure = "the command replaced the host's request buffer";
  // The same calls and outcome can stand with and without faults; only this number then sets the
  // two cases apart, as with the two that show nothing but `not_found`.
  const struct {
    const char* name;
    std::vector<Call> calls;
    CycleOutcome outcome;
    int faults;  // statements the hub answered with a fault
  } cases[] = {
      {"two agents", {db, odd}, finished, 0},
      {"nothing found", {}, not_found, 0},
      {"an agent, then not found", {db, missing}, not_found, 0},
      {"messages of every kind", {unknown, deploy, missing}, deployment, 0},
      {"a prompt and console output", {prompt, console, db, console}, finished, 0},
      {"a host failure", {db}, broke, 0},
      {"a fault the command took for not found", {}, not_found, 1},
      {"faults, then an agent all the same", {db}, finished, 3},
  };
  for (const auto& c : cases) {
    // The recording is made the same way for both formats; only the session that shows it differs.
    for (OutputFormat format : {OutputFormat::kText, OutputFormat::kJson}) {
      const char* form = format == OutputFormat::kJson ? " (json)" : " (text)";
      const Printed direct = Direct(c.calls, c.outcome, format, c.faults);
      const Printed remote = Remote(c.calls, c.outcome, format, c.faults);
      // Every case shows something, on one stream or the other.
      EXPECT_FALSE(direct.out.empty() && direct.err.empty()) << c.name << form;
      EXPECT_EQ(remote.out, direct.out) << c.name << form;
      EXPECT_EQ(remote.err, direct.err) << c.name << form;
      EXPECT_EQ(remote.code, direct.code) << c.name << form;
      // Checked against the outcome itself too, since two runs that went wrong in the same way
      // would still agree with each other.
      EXPECT_EQ(remote.code, ExitCodeOf(c.outcome, false, c.faults > 0)) << c.name << form;
    }
  }
}

TEST(RemoteRunTest, TheRequestCarriesTheWordsAsTheyAre) {
  EXPECT_EQ(
      RunRequestJson("viewagent", {"-m", "web01:DB", "a \"q\" \\ \t\x01"}, OutputFormat::kText, ""),
      "{\"command\": \"viewagent\", \"arguments\": [\"-m\", \"web01:DB\", "
      "\"a \\\"q\\\" \\\\ \\t\\u0001\"], \"output\": \"text\"}");
  // No words still give an "arguments" list, an empty one.
  EXPECT_EQ(RunRequestJson("viewagent", {}, OutputFormat::kJson, "flow,hub"),
            "{\"command\": \"viewagent\", \"arguments\": [], \"output\": \"json\", "
            "\"trace\": \"flow,hub\"}");
  // A character beyond ASCII goes as its own UTF-8 bytes, not as an escape.
  EXPECT_EQ(RunRequestJson("viewagent", {"-m", "caf\xc3\xa9"}, OutputFormat::kText, ""),
            "{\"command\": \"viewagent\", \"arguments\": [\"-m\", \"caf\xc3\xa9\"], "
            "\"output\": \"text\"}");
  // JSON carries characters: a word that is not UTF-8 cannot go as it is.
  for (const char* word : {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // The empty answer means that no request can be made. The words are a byte that UTF-8 never
    // uses, a first byte without its second, a slash spelled in two bytes, the surrogate D800, and
    // 110000 (hex), one past the last code point.
    EXPECT_EQ(RunRequestJson("viewagent", {"-m", word}, OutputFormat::kText, ""), "") << word;
  }
}

TEST(RemoteRunTest, TraceTextCannotWriteIntoATerminal) {
  // Line ends and tabs are kept, since traces are laid out with them.
  EXPECT_EQ(HarmlessTrace("2027 1 FLOW f: Entry\n\tindented\n"),
            "2027 1 FLOW f: Entry\n\tindented\n");
  // Only the control byte itself is replaced, by \x and two hex digits: 1b becomes \x1b while the
  // "[2J" after it stays readable. The carriage return and the delete character (7f) are treated
  // alike.
  EXPECT_EQ(HarmlessTrace("a\x1b[2Jb\rc\x7f"), "a\\x1b[2Jb\\x0dc\\x7f");
}

}  // namespace
}  // namespace Host
}  // namespace QXR

// Copyright the qxr authors.
// The run stream's records written and read; see run_stream.h.
#include "host/run_stream.h"

#include <limits>

#include "support/numbers.h"

namespace QXR {
namespace Host {
namespace {

// Each refusal made in this code gets its sentence here, so only the reason in the brackets
// differs; the tests compare the whole sentence.
Status Malformed(const std::string& what) {
  return Status::Failed("the run stream is not well-formed (" + what + ")");
}

// Bytes are copied in runs: `plain` is where the run not yet copied begins, and only the four
// escaped bytes break it. A field of a, tab, b appends "a", then a backslash and "t", and after
// the loop "b".
void AppendEscaped(std::string& out, std::string_view field) {
  std::size_t plain = 0;
  for (std::size_t k = 0; k < field.size(); ++k) {
    const char c = field[k];
    const char* escape = c == '\\'   ? "\\\\"
                         : c == '\t' ? "\\t"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                                     : nullptr;
    if (escape == nullptr) continue;
    out.append(field.data() + plain, k - plain);
    out.append(escape, 2);
    plain = k + 1;
  }
  out.append(field.data() + plain, field.size() - plain);
}

const char* EndName(CycleOutcome::End end) {
  switch (end) {
    case CycleOutcome::End::kFinished:
      return "finished";
    case CycleOutcome::End::kFailed:
      return "failed";
    case CycleOutcome::End::kHostFailure:
      return "host-failure";
  }
  // Reached only by a value outside the enumeration; it still gets a name that ParseRunEnd knows.
  return "host-failure";
}

bool ParseLong(const std::string& text, long* value) {
  const StatusOr<long> n =
      ParseNumber(text, std::numeric_limits<long>::min(), std::numeric_limits<long>::max());
  if (!n.ok()) return false;
  *value = *n;
  return true;
}

// Exactly one byte, whichever it is: "" and "YY" are refused, and `*flag` is then left alone.
bool ParseFlag(const std::string& text, char* flag) {
  if (text.size() != 1) return false;
  *flag = text[0];
  return true;
}

// Whether a record of `tag` may have `count` fields.
bool FieldsFit(char tag, std::size_t count) {
  switch (tag) {
    case 'R':
      // The file, then whole pairs: 1, 3 or 5 fields fit, 2 (a key without its value) do not.
      return count >= 1 && (count - 1) % 2 == 0;
    case 'M':
    case 'D':
      return count >= 2;
    case 'T':
    case 'O':
    case 'F':
      return count == 1;
    case 'E':
      // AppendRunEnd writes this many and ParseRunEnd reads them by index, so the three change
      // together.
      return count == 12;
    default:
      return false;
  }
}

}  // namespace

// The tab comes before the first field too, which tells one empty field (a lone tab) from no
// fields (nothing).
void AppendFields(std::string& out, const std::vector<std::string_view>& fields) {
  for (std::string_view field : fields) {
    out.push_back('\t');
    AppendEscaped(out, field);
  }
}

void AppendRunRecord(std::string& out, char tag, const std::vector<std::string_view>& fields) {
  out.push_back(tag);
  AppendFields(out, fields);
  out.push_back('\n');
}

void AppendRunText(std::string& out, char tag, std::string_view text) {
  while (!text.empty()) {
    // The cut counts bytes before they are escaped. A piece of nothing but line ends doubles to
    // 131072 bytes, still far below kMaxRunRecord. A cut may fall inside a character; joining the
    // texts mends it.
    const std::string_view piece = text.substr(0, kRunTextPiece);
    AppendRunRecord(out, tag, {piece});
    text.remove_prefix(piece.size());
  }
}

void AppendRunEnd(std::string& out, const RunEnd& end) {
  const CycleOutcome& o = end.outcome;
  // The fields below are only views, so these strings must live until AppendRunRecord has copied
  // them.
  const std::string result = std::to_string(o.result);
  const std::string calls = std::to_string(o.calls);
  const std::string statements = std::to_string(end.statements);
  const std::string faults = std::to_string(end.faults);
  AppendRunRecord(out, 'E',
                  {EndName(o.end), result, std::string_view(&o.processed, 1),
                   std::string_view(&o.send, 1), calls, statements, o.request, o.failure, faults,
                   end.first_fault, end.failed_call, end.unreachable});
}

StatusOr<RunEnd> ParseRunEnd(const RunRecord& record) {
  // Checked here again because a record need not come from ParseRunRecord, and the code below
  // reads up to f[11].
  if (record.tag != 'E' || record.fields.size() != 12) return Malformed("a malformed end");
  const std::vector<std::string>& f = record.fields;
  RunEnd end;
  CycleOutcome& o = end.outcome;
  if (f[0] == "finished") {
    o.end = CycleOutcome::End::kFinished;
  } else if (f[0] == "failed") {
    o.end = CycleOutcome::End::kFailed;
  } else if (f[0] == "host-failure") {
    o.end = CycleOutcome::End::kHostFailure;
  } else {
    return Malformed("an end of no known kind");
  }
  long result = 0;
  // A long may be wider than an int, so the range is checked before the cast below: 2147483647
  // passes, 2147483648 is refused.
  if (!ParseLong(f[1], &result) || result < -2147483647L - 1 || result > 2147483647L ||
      !ParseFlag(f[2], &o.processed) || !ParseFlag(f[3], &o.send) || !ParseLong(f[4], &o.calls) ||
      !ParseLong(f[5], &end.statements) || !ParseLong(f[8], &end.faults) || end.faults < 0) {
    return Malformed("a malformed end");
  }
  o.result = static_cast<int>(result);
  o.request = f[6];
  o.failure = f[7];
  end.first_fault = f[9];
  end.failed_call = f[10];
  end.unreachable = f[11];
  return end;
}

// Undoes AppendFields. On a failure `fields` holds what was split up to there, so it is of use
// only when the status is ok.
Status SplitFields(std::string_view text, std::vector<std::string>* fields) {
  fields->clear();
  if (!text.empty() && text[0] != '\t') return Malformed("a field without its tab");
  std::size_t at = 0;
  while (at < text.size()) {
    // `at` is on a tab whenever a round begins: the check above sees to the first, and the inner
    // loop stops only at a tab or the end.
    ++at;  // the tab
    std::string& field = fields->emplace_back();
    while (at < text.size() && text[at] != '\t') {
      const std::size_t stop = text.find_first_of("\t\\", at);
      const std::size_t end = stop == std::string_view::npos ? text.size() : stop;
      field.append(text.data() + at, end - at);
      at = end;
      if (at >= text.size() || text[at] == '\t') break;
      // A backslash and the letter that it escapes.
      if (at + 1 >= text.size()) return Malformed("a backslash at the end of a record");
      const char e = text[at + 1];
      // Zero can mark an unknown letter because no escape stands for a NUL; a NUL in a field
      // travels as itself, in the plain run above.
      const char c = e == '\\' ? '\\' : e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : 0;
      if (c == 0) return Malformed("an unknown escape");
      field.push_back(c);
      at += 2;
    }
  }
  return Status::Ok();
}

Status ParseRunRecord(std::string_view line, RunRecord* record) {
  if (line.empty()) return Malformed("an empty record");
  record->tag = line[0];
  Status s = SplitFields(line.substr(1), &record->fields);
  if (!s.ok()) return s;
  if (!FieldsFit(record->tag, record->fields.size())) {
    // The record is refused either way; this only chooses the reason.
    const bool known = std::string_view("RMDTOEF").find(record->tag) != std::string_view::npos;
    return Malformed(known ? "a record with the wrong number of fields"
                           : "a record of no known kind");
  }
  return Status::Ok();
}

Status RunStreamReader::Line(std::string_view line) {
  if (!header_) {
    if (std::string(line) + "\n" != kRunStreamHeader) return Malformed("no run stream header");
    header_ = true;
    return Status::Ok();
  }
  if (ended_) return Malformed("a record after the end of the run");
  Status s = ParseRunRecord(line, &record_);
  if (!s.ok()) return s;
  // Set before the handler runs, so ended() holds even when the handler fails on the last record.
  if (record_.tag == 'E' || record_.tag == 'F') ended_ = true;
  return handler_.Record(record_);
}

Status RunStreamReader::Feed(std::string_view piece) {
  if (!failed_.ok()) return failed_;
  while (!piece.empty()) {
    const std::size_t lf = piece.find('\n');
    const std::size_t take = lf == std::string_view::npos ? piece.size() : lf;
    // Checked before anything is appended, so `line_` stays within the limit even when no line end
    // ever comes.
    if (line_.size() + take > kMaxRunRecord) {
      failed_ = Malformed("a record over " + std::to_string(kMaxRunRecord) + " bytes");
      return failed_;
    }
    if (lf == std::string_view::npos) {
      line_.append(piece);
      return Status::Ok();
    }
    Status s;
    // A line that lies whole in the piece is parsed where it is; only one cut across pieces is
    // gathered in `line_` first.
    if (line_.empty()) {
      s = Line(piece.substr(0, lf));
    } else {
      line_.append(piece.data(), lf);
      s = Line(line_);
      line_.clear();
    }
    if (!s.ok()) {
      failed_ = s;
      return failed_;
    }
    piece.remove_prefix(lf + 1);
  }
  // Running out of input is no failure, even in the middle of a record: the caller asks ended()
  // and pending().
  return Status::Ok();
}

}  // namespace Host
}  // namespace QXR

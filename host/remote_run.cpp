// Copyright the qxr authors.
// A run made at a hub, shown here; see remote_run.h.
#include "host/remote_run.h"

#include <cstdio>

#include "host/output.h"
#include "support/trace.h"

namespace QXR {
namespace Host {
namespace {

// Whether `text` is UTF-8 as JSON carries it: no byte sequence that is no
// character (an overlong form, a surrogate, past U+10FFFF, cut short).
bool IsUtf8(std::string_view text) {
  // The lead byte gives the sequence's length, its payload bits and the smallest code that needs
  // that length; each following byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and then
  // 0x20AC. Lead bytes 0x80 to 0xC1 and from 0xF5 up begin no character.
  std::size_t k = 0;
  while (k < text.size()) {
    const auto b = static_cast<unsigned char>(text[k]);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (b < 0x80) {
      ++k;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, min = 0x80, code = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, min = 0x800, code = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, min = 0x10000, code = b & 0x07u;
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a sequence cut short never leads past the
    // end of the text.
    if (k + length > text.size()) return false;
    for (std::size_t j = 1; j < length; ++j) {
      const auto c = static_cast<unsigned char>(text[k + j]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3Fu);
    }
    // Refuses what is well-formed by its bits alone: E0 80 80 gives 0, below 0x800; ED A0 80 gives
    // the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    k += length;
  }
  return true;
}

Status Broken(const std::string& what) {
  return Status::Failed("the run stream is not well-formed (" + what + ")");
}

}  // namespace

// An empty result can only mean text that is not UTF-8, in the command or the trace as well as in
// an argument, because a finished request holds at least its braces.
std::string RunRequestJson(std::string_view command, const std::vector<std::string>& arguments,
                           OutputFormat format, std::string_view trace) {
  if (!IsUtf8(command) || !IsUtf8(trace)) return std::string();
  std::string json = "{\"command\": ";
  AppendJsonString(json, command);
  json += ", \"arguments\": [";
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    if (!IsUtf8(arguments[k])) return std::string();
    if (k > 0) json += ", ";
    AppendJsonString(json, arguments[k]);
  }
  json += "], \"output\": ";
  json += format == OutputFormat::kJson ? "\"json\"" : "\"text\"";
  if (!trace.empty()) {
    json += ", \"trace\": ";
    AppendJsonString(json, trace);
  }
  json += "}";
  return json;
}

std::string HarmlessTrace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Compared as unsigned, so bytes from 0x80 up pass unchanged and UTF-8 text stays whole.
    if ((c < 0x20 && ch != '\n' && ch != '\t') || c == 0x7F) {
      // Room for the backslash, the x, two hex digits and the terminator: 0x1B becomes \x1b.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out;
}

// Moves texts out of the record, so the caller must not read its fields afterwards. The fixed
// fields of each tag are read without a check here and must be present.
Status RunRenderer::Record(RunRecord& record) {
  std::vector<std::string>& f = record.fields;
  switch (record.tag) {
    case 'R': {
      keys_.clear();
      values_.clear();
      // Keys and values alternate after f[0]: five fields give pairs at 1 and 3. A last key
      // without a value is left out.
      for (std::size_t k = 1; k + 1 < f.size(); k += 2) {
        keys_.push_back(std::move(f[k]));
        values_.push_back(std::move(f[k + 1]));
      }
      // Standard output that cannot be written ends the run here, as the
      // command would have stopped; the reason has been told.
      if (!session_.OutputResources(f[0], keys_, values_)) {
        return Status::Failed("standard output cannot be written");
      }
      return Status::Ok();
    }
    case 'M':
    case 'D':
      // Only the fields from the third on are moved, so f[0] and f[1] can still be read below.
      params_.assign(std::make_move_iterator(f.begin() + 2), std::make_move_iterator(f.end()));
      if (record.tag == 'M') {
        session_.ShowMessage(f[0], f[1], params_);
      } else {
        session_.ShowDeploymentMessage(f[0], f[1], params_);
        deployment_id_ = f[1];
      }
      return Status::Ok();
    case 'T': {
      // Where this host's own trace lines go, after what standard output
      // holds.
      session_.FlushOutput();
      const std::string text = HarmlessTrace(f[0]);
      TRC1_WriteText(text.data(), text.size());
      return Status::Ok();
    }
    case 'O':
      if (!session_.ShowCommandOutput(f[0])) {
        return Status::Failed("standard output cannot be written");
      }
      return Status::Ok();
    case 'E': {
      // Parsed before any member changes, so an end record that cannot be read leaves ended()
      // false.
      StatusOr<RunEnd> end = ParseRunEnd(record);
      if (!end.ok()) return end.status();
      outcome_ = std::move(end->outcome);
      unreachable_ = std::move(end->unreachable);
      session_.TakeRemoteEnd(static_cast<std::size_t>(end->faults), std::move(end->first_fault),
                             std::move(end->failed_call));
      ended_ = true;
      return Status::Ok();
    }
    case 'F':
      // Never left empty, so that a non-empty unfinished() tells that this record came.
      unfinished_ = f[0].empty() ? "no reason was given" : f[0];
      return Status::Ok();
    default:
      return Broken("a record of no known kind");
  }
}

}  // namespace Host
}  // namespace QXR

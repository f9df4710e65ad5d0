// Copyright the qxr authors.
// The session of one run: reply texts, messages and resource output.
#include "host/session.h"

#include <chrono>
#include <utility>

#include "hub/wire/result.h"
#include "hub/wire/soap.h"
#include "support/trace.h"
#include "support/visible_text.h"

QXR_TRACE_UNIT();

namespace QXR {
namespace Host {

namespace {
Session* g_current = nullptr;

// A statement or reason for a trace line. The trace writes control bytes
// and bytes that are no UTF-8 as backslash escapes; doubling the backslashes
// of the text itself keeps the line readable back exactly.
std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\') line += '\\';
    line += ch;
  }
  return line;
}

// The statement log (trace class hub): what was sent, how long the hub took
// and what came back. The row count is read from the reply only while the
// class is on.
void TraceStatement(std::string_view statement, const HubAnswer& answer,
                    std::chrono::steady_clock::duration took, const HubLink& hub) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string outcome;
  std::string reason_class;
  std::string reason;
  if (answer.status != 0) {
    outcome = "not answered";
    reason_class = "unreachable";
    reason = hub.Failure();
  } else if (!answer.fault.empty()) {
    outcome = "fault";
    reason_class = "fault";
    reason = answer.fault;
  } else {
    std::size_t n = 0;
    if (answer.rows) {
      n = answer.rows->rows.size();
    } else {
      StatusOr<std::vector<Hub::Row>> rows = Hub::DecodeRows(answer.reply, 1);
      n = rows.ok() ? rows->size() : 0;
    }
    outcome = std::to_string(n) + (n == 1 ? " row" : " rows");
  }
  TRC1_Printf(TRC1_HUB, "statement", "%s in %.3f ms: %s", outcome.c_str(), ms,
              OneLine(statement).c_str());
  if (!reason_class.empty()) {
    TRC1_Printf(TRC1_HUB, reason_class.c_str(), "%s", OneLine(reason).c_str());
  }
}
}  // namespace

Session::Session(std::unique_ptr<HubLink> hub, Catalogues& catalogues, OutputFormat format,
                 std::ostream& out, std::ostream& err, CheckedOutput::Flushing flushing,
                 std::FILE* stdio)
    : hub_(std::move(hub)),
      catalogues_(catalogues),
      format_(format),
      err_(err),
      output_(out, err, flushing, stdio),
      json_(output_) {}

Session::Sent Session::Send(std::string_view statement) {
  QXR_TRC_SYNC();
  const bool traced = QXR_TRC_ON(TRC1_HUB);
  const auto start =
      traced ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  ++statements_;
  HubAnswer answer = hub_->RunReusing(statement, replies_.Spare());
  if (traced) TraceStatement(statement, answer, std::chrono::steady_clock::now() - start, *hub_);
  Sent sent;
  sent.status = answer.status;
  last_fault_.clear();
  if (answer.status == 0) {
    if (!answer.fault.empty() && faults_++ == 0) first_fault_ = answer.fault;
    last_fault_ = std::move(answer.fault);
    sent.reply = KeepReply(std::move(answer.reply), std::move(answer.rows));
  } else if (first_unanswered_.empty()) {
    first_unanswered_ = hub_->Failure();
    if (first_unanswered_.empty()) first_unanswered_ = "no reason was recorded";
  }
  return sent;
}

HostFields Session::Fields() const {
  HostFields fields;
  fields.hub = hub_->Name();
  fields.reason = hub_->Failure();
  if (fields.reason.empty()) fields.reason = "no reason was recorded";
  return fields;
}

void Session::Error(std::string_view sentence) {
  output_.Flush();
  // Sentences quote names from the hub and the command line.
  err_ << "qxrcli: " << VisibleText(sentence) << '\n';
  err_.flush();
}

void Session::NoteFailedCall(const char* operation) {
  if (failed_call_ == nullptr) failed_call_ = operation;
}

void Session::TakeRemoteEnd(std::size_t faults, std::string first_fault, std::string failed_call) {
  faults_ = faults;
  first_fault_ = std::move(first_fault);
  remote_failed_call_ = std::move(failed_call);
  if (!remote_failed_call_.empty()) failed_call_ = remote_failed_call_.c_str();
}

void Session::NoteCatalogue(std::string_view file) {
  if (noted_catalogues_.count(file) > 0) return;
  noted_catalogues_.emplace(file);
  std::string error = catalogues_.LoadError(file);
  if (!error.empty()) Error(error + "; its messages are shown by their keys");
  if (catalogues_.LackedMemory(file)) catalogue_lacked_memory_ = true;
}

void Session::ShowMessage(std::string_view file, std::string_view key,
                          const std::vector<std::string>& params) {
  if (recorder_ != nullptr) return recorder_->Message(file, key, params);
  NoteCatalogue(file);
  Error(KeyedSentence(catalogues_, file, key, params, Fields()));
}

void Session::ShowDeploymentMessage(std::string_view file, std::string_view id,
                                    const std::vector<std::string>& params) {
  if (recorder_ != nullptr) return recorder_->DeploymentMessage(file, id, params);
  NoteCatalogue(file);
  const std::string* sentence = catalogues_.Find(file, id);
  if (sentence == nullptr) {
    Error(KeyedSentence(catalogues_, file, id, params, Fields()));
    return;
  }
  Error(std::string(id) + " " + Substitute(*sentence, params, Fields()));
}

bool Session::OutputResources(std::string_view file, const std::vector<std::string>& keys,
                              std::vector<std::string> values) {
  bool agent = IsAgentBlock(file, keys);
  if (agent) ++agents_;
  if (recorder_ != nullptr) return recorder_->Resources(file, keys, values);
  if (format_ == OutputFormat::kJson && agent) return json_.Add(keys, values);
  NoteCatalogue(file);
  // The session's own lines and block, so that their storage serves one
  // block after another.
  std::vector<Labelled>& lines = lines_;
  lines.clear();
  for (std::size_t k = 0; k < keys.size() && k < values.size(); ++k) {
    const std::string* label = catalogues_.Find(file, keys[k]);
    lines.push_back(
        {label != nullptr ? *label : keys[k], std::move(values[k]), IsListKey(file, keys[k])});
  }
  std::string& block = block_;
  block.clear();
  if (format_ == OutputFormat::kJson) {
    AppendTextBlock(block, lines);
    output_.Flush();
    err_ << block;
    err_.flush();
    return true;
  }
  // A blank line between blocks on the output stream keeps agents apart.
  if (blocks_ > 0) block += '\n';
  AppendTextBlock(block, lines);
  ++blocks_;
  return output_.Write(block);
}

bool Session::ShowCommandOutput(std::string_view text) {
  if (format_ == OutputFormat::kText) return output_.Write(text);
  output_.Flush();
  err_ << text;
  err_.flush();
  return true;
}

void Session::ShowReference(std::string_view text) {
  if (LooksLikeReference(text)) NoteCatalogue(kHostCatalogue);
  Error(ReferenceSentence(catalogues_, text, Fields()));
}

void Session::Finish() {
  if (format_ == OutputFormat::kJson) json_.Close();
  output_.Flush();
}

Session* CurrentSession() { return g_current; }

ScopedSession::ScopedSession(Session* session) : previous_(g_current) { g_current = session; }

ScopedSession::~ScopedSession() { g_current = previous_; }

}  // namespace Host
}  // namespace QXR

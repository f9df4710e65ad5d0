// Copyright the qxr authors.
// The session of one run: reply texts, messages and resource output.
#include "host/session.h"

#include <utility>

#include "support/visible_text.h"

namespace QXR {
namespace Host {

namespace {
Session* g_current = nullptr;
}  // namespace

Session::Session(std::unique_ptr<HubLink> hub, Catalogues& catalogues, OutputFormat format,
                 std::ostream& out, std::ostream& err)
    : hub_(std::move(hub)),
      catalogues_(catalogues),
      format_(format),
      err_(err),
      output_(out, err),
      json_(output_) {}

const char* Session::KeepReply(std::string reply) {
  replies_.push_back(std::move(reply));
  return replies_.back().c_str();
}

void Session::ReleaseReplies() { replies_.clear(); }

Session::Sent Session::Send(std::string_view statement) {
  HubAnswer answer = hub_->Run(statement);
  Sent sent;
  sent.status = answer.status;
  last_fault_.clear();
  if (answer.status == 0) {
    last_fault_ = std::move(answer.fault);
    sent.reply = KeepReply(std::move(answer.reply));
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
  // Sentences quote names from the hub and the command line.
  err_ << "qxrcli: " << VisibleText(sentence) << '\n';
  err_.flush();
}

void Session::NoteFailedCall(const char* operation) {
  if (failed_call_ == nullptr) failed_call_ = operation;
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
  NoteCatalogue(file);
  Error(KeyedSentence(catalogues_, file, key, params, Fields()));
}

void Session::ShowDeploymentMessage(std::string_view file, std::string_view id,
                                    const std::vector<std::string>& params) {
  NoteCatalogue(file);
  const std::string* sentence = catalogues_.Find(file, id);
  if (sentence == nullptr) {
    Error(KeyedSentence(catalogues_, file, id, params, Fields()));
    return;
  }
  Error(std::string(id) + " " + Substitute(*sentence, params, Fields()));
}

bool Session::OutputResources(std::string_view file, const std::vector<std::string>& keys,
                              const std::vector<std::string>& values) {
  bool agent = IsAgentBlock(file, keys);
  if (agent) ++agents_;
  if (format_ == OutputFormat::kJson && agent) return json_.Add(keys, values);
  NoteCatalogue(file);
  std::vector<Labelled> lines;
  for (std::size_t k = 0; k < keys.size() && k < values.size(); ++k) {
    const std::string* label = catalogues_.Find(file, keys[k]);
    lines.push_back({label != nullptr ? *label : keys[k], values[k]});
  }
  if (format_ == OutputFormat::kJson) {
    err_ << TextBlock(lines);
    err_.flush();
    return true;
  }
  // A blank line between blocks on the output stream keeps agents apart.
  std::string block = blocks_ > 0 ? "\n" : "";
  block += TextBlock(lines);
  ++blocks_;
  return output_.Write(block);
}

void Session::ShowReference(std::string_view text) {
  if (LooksLikeReference(text)) NoteCatalogue(kHostCatalogue);
  Error(ReferenceSentence(catalogues_, text, Fields()));
}

void Session::Finish() {
  if (format_ == OutputFormat::kJson) json_.Close();
}

Session* CurrentSession() { return g_current; }

ScopedSession::ScopedSession(Session* session) : previous_(g_current) { g_current = session; }

ScopedSession::~ScopedSession() { g_current = previous_; }

}  // namespace Host
}  // namespace QXR

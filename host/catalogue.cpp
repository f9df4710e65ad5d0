// Copyright the qxr authors.
// Loading of the XML message catalogues and the filling-in of their
// sentences; see catalogue.h for the file form and the placeholders.
#include "host/catalogue.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <pugixml.hpp>
#include <utility>

#include "support/numbers.h"

namespace QXR {
namespace Host {

namespace {

// Collapses each run of XML white space into one blank and trims both ends,
// so that a sentence may be wrapped over several lines in the file.
std::string NormaliseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

// A catalogue name is a plain file name: it is joined to the message
// directory, so a separator or a leading dot could reach other files.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Status OutOfMemory(const std::string& origin) {
  return Status::NoMemory(origin + ": not enough memory to read the message catalogue");
}

}  // namespace

StatusOr<Catalogue> Catalogue::Parse(std::string_view xml, const std::string& origin) {
  pugi::xml_document doc;
  // parse_doctype keeps a declaration in the tree so that it can be refused:
  // catalogues are plain data and never need entity definitions.
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (parsed.status == pugi::status_out_of_memory) return OutOfMemory(origin);
  if (!parsed) {
    return Status::Failed(origin + ": not a message catalogue (" + parsed.description() +
                          " at offset " + std::to_string(parsed.offset) + ")");
  }
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_doctype) {
      return Status::Failed(origin + ": a document type declaration is not allowed");
    }
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Status::Failed(origin + ": the catalogue has no root element");

  Catalogue catalogue;
  for (pugi::xml_node message : root.children("message")) {
    std::string id = message.attribute("id").value();
    if (id.empty()) {
      return Status::Failed(origin + ": a message without an id at offset " +
                            std::to_string(message.offset_debug()));
    }
    // The first definition of an id wins, as a reader of the file expects.
    catalogue.sentences_.emplace(std::move(id), NormaliseSpace(message.text().get()));
  }
  return catalogue;
}

StatusOr<Catalogue> Catalogue::Load(const std::string& path) {
  // Read the file ourselves so that a missing file and damaged text get
  // distinct explanations.
  FILE* raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) {
    if (errno == ENOMEM) return OutOfMemory(path);
    return Status::NotFound(path + ": cannot open the message catalogue");
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(raw, &std::fclose);
  try {
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    if (std::ferror(file.get())) {
      if (errno == ENOMEM) return OutOfMemory(path);
      return Status::Failed(path + ": cannot read the message catalogue");
    }
    return Parse(text, path);
  } catch (const std::bad_alloc&) {
    // The text and the parsed sentences are released by now, which is what
    // gives the sentence below the memory to be made.
    return OutOfMemory(path);
  }
}

const std::string* Catalogue::Find(std::string_view id) const {
  auto it = sentences_.find(id);
  return it == sentences_.end() ? nullptr : &it->second;
}

Catalogues::Catalogues(std::string directory) : directory_(std::move(directory)) {}

const Catalogue* Catalogues::Get(std::string_view file) {
  // Output asks for one file's labels line after line.
  if (last_ != loaded_.end() && last_->first == file) return Usable(last_);
  auto it = loaded_.find(file);
  if (it == loaded_.end()) {
    Entry entry;
    if (!IsPlainFileName(file)) {
      entry.error = std::string(file) + ": not a catalogue file name";
    } else {
      StatusOr<Catalogue> loaded = Catalogue::Load(directory_ + "/" + std::string(file));
      if (loaded.ok()) {
        entry.catalogue = std::move(*loaded);
      } else {
        entry.error = loaded.status().message();
        entry.no_memory = loaded.status().code() == Status::Code::kNoMemory;
      }
    }
    it = loaded_.emplace(std::string(file), std::move(entry)).first;
  }
  last_ = it;
  return Usable(it);
}

const std::string* Catalogues::Find(std::string_view file, std::string_view id) {
  const Catalogue* catalogue = Get(file);
  return catalogue == nullptr ? nullptr : catalogue->Find(id);
}

std::string Catalogues::LoadError(std::string_view file) {
  Get(file);
  return loaded_.find(file)->second.error;
}

bool Catalogues::LackedMemory(std::string_view file) {
  Get(file);
  return loaded_.find(file)->second.no_memory;
}

std::string Substitute(std::string_view sentence, const std::vector<std::string>& params,
                       const HostFields& fields) {
  static constexpr std::string_view kHub = "<hub>";
  static constexpr std::string_view kReason = "<reason>";
  std::string out;
  out.reserve(sentence.size());
  std::size_t i = 0;
  while (i < sentence.size()) {
    char c = sentence[i];
    if (c != '<') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::string_view rest = sentence.substr(i);
    if (rest.substr(0, kHub.size()) == kHub) {
      out += fields.hub;
      i += kHub.size();
      continue;
    }
    if (rest.substr(0, kReason.size()) == kReason) {
      out += fields.reason;
      i += kReason.size();
      continue;
    }
    std::size_t digits = 1;
    while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
    if (digits > 1 && digits < rest.size() && rest[digits] == '>') {
      const StatusOr<std::size_t> index =
          ParseNumber(rest.substr(1, digits - 1), std::size_t{1}, params.size());
      if (index.ok()) {
        out += params[*index - 1];
        i += digits + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool LooksLikeReference(std::string_view text) {
  if (text.size() < 6) return false;
  if (!IsDigit(text[0]) || !IsDigit(text[1]) || !IsDigit(text[2])) return false;
  if (text[3] != 'E' || text[4] != '@') return false;
  if (text[5] != 'S' && text[5] != 'C') return false;
  return text.size() == 6 || text[6] == '@';
}

std::optional<Reference> ParseReference(std::string_view text) {
  if (!LooksLikeReference(text)) return std::nullopt;
  Reference ref;
  ref.id = std::string(text.substr(0, 6));
  if (text.size() == 6) return ref;

  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(7);
  while (true) {
    std::size_t at = rest.find('@');
    fields.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 1);
  }
  std::string_view count_text = fields.front();
  const StatusOr<unsigned> parsed =
      ParseNumber(count_text, 0u, std::numeric_limits<unsigned>::max());
  if (!parsed.ok()) return std::nullopt;
  const unsigned count = *parsed;

  std::vector<std::string_view> values(fields.begin() + 1, fields.end());
  if (count == 0) {
    // No parameter is announced; anything behind the count is kept whole so
    // that nothing the command wrote is lost.
    if (!values.empty()) {
      std::string joined(values.front());
      for (std::size_t k = 1; k < values.size(); ++k) joined.append("@").append(values[k]);
      ref.params.push_back(std::move(joined));
    }
    return ref;
  }
  if (values.size() > count) {
    std::size_t surplus = values.size() - count;
    std::string first(values.front());
    for (std::size_t k = 1; k <= surplus; ++k) first.append("@").append(values[k]);
    ref.params.push_back(std::move(first));
    for (std::size_t k = surplus + 1; k < values.size(); ++k) ref.params.emplace_back(values[k]);
  } else {
    for (std::string_view v : values) ref.params.emplace_back(v);
  }
  return ref;
}

namespace {

// The sentence of a reference with its parameters filled in.
std::string FillReference(const Reference& ref, const std::string& sentence,
                          const HostFields& fields) {
  std::vector<std::string> params = ref.params;
  // "HP" stands for the hub only behind the first parameter: the first one
  // is always a name the user or the hub chose, and a node may be called HP.
  for (std::size_t k = 1; k < params.size(); ++k) {
    if (params[k] == "HP") params[k] = fields.hub;
  }
  // A value too long for the command comes quoted by its first characters
  // only; when what arrived is no longer than the limit, it was shortened,
  // and "..." says so instead of claiming that this text is too long.
  if (ref.id == "017E@S" && params.size() == 2) {
    const StatusOr<unsigned> limit =
        ParseNumber(params[1], 0u, std::numeric_limits<unsigned>::max());
    if (limit.ok() && params[0].size() <= *limit) {
      params[0] += "...";
    }
  }
  return Substitute(sentence, params, fields);
}

}  // namespace

std::string ReferenceSentence(Catalogues& catalogues, std::string_view text,
                              const HostFields& fields) {
  std::optional<Reference> ref = ParseReference(text);
  const std::string* sentence = ref ? catalogues.Find(kHostCatalogue, ref->id) : nullptr;
  if (sentence != nullptr) {
    std::string filled = FillReference(*ref, *sentence, fields);
    // An empty sentence would leave the user an empty error line.
    if (!filled.empty()) return filled;
  }
  std::string raw = "message " + std::string(text);
  // Without its sentence the unreachable or refusing hub would lose the one
  // thing the user needs: which hub, and why.
  if (ref && (ref->id == "014E@C" || ref->id == "001E@S")) {
    raw += " (" + fields.hub + ": " + fields.reason + ")";
  }
  return raw;
}

std::string KeyedSentence(Catalogues& catalogues, std::string_view file, std::string_view key,
                          const std::vector<std::string>& params, const HostFields& fields) {
  const std::string* sentence = catalogues.Find(file, key);
  if (sentence != nullptr) {
    std::string filled = Substitute(*sentence, params, fields);
    if (!filled.empty()) return filled;
  }
  std::string raw = "message " + std::string(key) + " (" + std::string(file) + ")";
  for (std::size_t k = 0; k < params.size(); ++k) {
    raw += k == 0 ? ": " : ", ";
    raw += params[k];
  }
  return raw;
}

}  // namespace Host
}  // namespace QXR

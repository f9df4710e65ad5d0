// Copyright the qxr authors.
// libFuzzer target for the host's message catalogues: the reading of a
// catalogue file, the splitting of a message reference and the filling-in of
// a sentence's placeholders, each checked against a plain version written
// here, and the sentence for a reference that a command leaves, which must
// always be some text.
//
// Input: a reference, two parameters, the host fields and then the catalogue
// text (written as the host catalogue of a folder of its own).
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/catalogue.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Plain: "<hub>", "<reason>" and "<N>" for 1 <= N <= the parameters; any
// other "<" stays as written.
std::string PlainSubstitute(const std::string& s, const std::vector<std::string>& params,
                            const QXR::Host::HostFields& fields) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 5, "<hub>") == 0) {
      out += fields.hub;
      i += 5;
      continue;
    }
    if (s.compare(i, 8, "<reason>") == 0) {
      out += fields.reason;
      i += 8;
      continue;
    }
    if (s[i] == '<') {
      std::size_t j = i + 1;
      unsigned long long n = 0;
      bool overflow = false;
      while (j < s.size() && Digit(s[j])) {
        n = n * 10 + static_cast<unsigned>(s[j] - '0');
        if (n > 0xffffffffull) overflow = true;
        ++j;
      }
      if (j > i + 1 && j < s.size() && s[j] == '>' && !overflow && n >= 1 && n <= params.size()) {
        out += params[n - 1];
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Plain: split at every "@"; the count must be a number; surplus fields join
// the first parameter.
std::optional<QXR::Host::Reference> PlainReference(const std::string& text) {
  if (text.size() < 6 || !Digit(text[0]) || !Digit(text[1]) || !Digit(text[2]) || text[3] != 'E' ||
      text[4] != '@' || (text[5] != 'S' && text[5] != 'C') || (text.size() > 6 && text[6] != '@')) {
    return std::nullopt;
  }
  QXR::Host::Reference ref;
  ref.id = text.substr(0, 6);
  if (text.size() == 6) return ref;
  std::vector<std::string> fields(1);
  for (std::size_t i = 7; i < text.size(); ++i) {
    if (text[i] == '@') {
      fields.emplace_back();
    } else {
      fields.back().push_back(text[i]);
    }
  }
  const std::string& count_text = fields[0];
  if (count_text.empty()) return std::nullopt;
  unsigned long long count = 0;
  for (const char c : count_text) {
    if (!Digit(c)) return std::nullopt;
    count = count * 10 + static_cast<unsigned>(c - '0');
    if (count > 0xffffffffull) return std::nullopt;
  }
  std::vector<std::string> values(fields.begin() + 1, fields.end());
  const std::size_t keep = count == 0 ? 1 : static_cast<std::size_t>(count);
  if (values.size() > keep) {
    const std::size_t surplus = values.size() - keep;
    for (std::size_t k = 1; k <= surplus; ++k) values[0] += "@" + values[k];
    values.erase(values.begin() + 1, values.begin() + 1 + static_cast<long>(surplus));
  }
  ref.params = values;
  return ref;
}

const std::string& Folder() {
  static const std::string* folder = [] {
    char pattern[] = "/tmp/qxr_catalogue_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    auto* path = new std::string(pattern);
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return path;
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string reference = input.ConsumeRandomLengthString(200);
  const std::vector<std::string> params = {input.ConsumeRandomLengthString(40),
                                           input.ConsumeRandomLengthString(40)};
  QXR::Host::HostFields fields;
  fields.hub = input.ConsumeRandomLengthString(40);
  fields.reason = input.ConsumeRandomLengthString(40);
  const std::string xml = input.ConsumeRemainingBytesAsString();

  // Splitting a reference.
  const auto ref = QXR::Host::ParseReference(reference);
  const auto plain = PlainReference(reference);
  Check(ref.has_value() == plain.has_value());
  if (ref.has_value()) {
    Check(QXR::Host::LooksLikeReference(reference));
    Check(ref->id == plain->id && ref->params == plain->params);
  }

  // Filling in: the reference text stands in for a sentence.
  Check(QXR::Host::Substitute(reference, params, fields) ==
        PlainSubstitute(reference, params, fields));

  // Reading a catalogue: from memory and from its file, the same answer.
  const auto parsed = QXR::Host::Catalogue::Parse(xml, "fuzz");
  const std::string path = Folder() + "/" + QXR::Host::kHostCatalogue;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!xml.empty() && std::fwrite(xml.data(), 1, xml.size(), f) != xml.size()) std::abort();
  std::fclose(f);
  const auto loaded = QXR::Host::Catalogue::Load(path);
  Check(parsed.ok() == loaded.ok());
  QXR::Host::Catalogues catalogues(Folder());
  const std::string id = ref.has_value() ? ref->id : reference;
  const std::string* sentence = catalogues.Find(QXR::Host::kHostCatalogue, id);
  Check(catalogues.LoadError(QXR::Host::kHostCatalogue).empty() == parsed.ok());
  if (parsed.ok()) {
    const std::string* in_memory = parsed->Find(id);
    const std::string* in_file = loaded->Find(id);
    Check((in_memory == nullptr) == (sentence == nullptr) &&
          (in_file == nullptr) == (sentence == nullptr));
    if (sentence != nullptr) Check(*in_memory == *sentence && *in_file == *sentence);
  } else {
    Check(sentence == nullptr);
  }

  // Whatever the reference and the catalogue, the host has a sentence to show.
  Check(!QXR::Host::ReferenceSentence(catalogues, reference, fields).empty());
  Check(
      !QXR::Host::KeyedSentence(catalogues, QXR::Host::kHostCatalogue, id, params, fields).empty());
  return 0;
}

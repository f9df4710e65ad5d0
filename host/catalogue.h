// Copyright the qxr authors.
// Message catalogues of the host: XML files of sentences keyed by message id,
// the parsing of the message references that a command leaves in the request
// buffer, and the filling-in of a sentence's placeholders.
//
// A catalogue file is
//   <messages>
//     <message id="005E@S" params="2">The managed system &lt;1&gt; ...</message>
//   </messages>
// Placeholders in a sentence: <1>, <2>, ... for the parameters in order,
// <hub> for the hub's name and <reason> for why the hub could not be used.
// A placeholder without a value stays as written, so a missing parameter is
// visible rather than silently dropped.
#ifndef QXR_HOST_CATALOGUE_H_
#define QXR_HOST_CATALOGUE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Host {

// One parsed catalogue file.
class Catalogue {
 public:
  // Reads a catalogue file. Fails on a missing or unreadable file, text that
  // is not XML, a document type declaration, or a message without an id;
  // a file that could not be read or parsed for lack of memory says so
  // ("not enough memory to read the message catalogue").
  static StatusOr<Catalogue> Load(const std::string& path);
  static StatusOr<Catalogue> Parse(std::string_view xml, const std::string& origin);

  // The sentence of `id` (white space runs collapsed to one blank), or null.
  const std::string* Find(std::string_view id) const;
  std::size_t size() const { return sentences_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> sentences_;
};

// The catalogues of one message directory, each loaded on first use.
class Catalogues {
 public:
  explicit Catalogues(std::string directory);
  Catalogues(const Catalogues&) = delete;
  Catalogues& operator=(const Catalogues&) = delete;

  // The sentence of `id` in catalogue `file`, or null when the file is
  // missing, damaged or lacks the id. `file` must be a plain file name
  // ("hvcagentUsg.xml"); a name with a directory part is never opened.
  const std::string* Find(std::string_view file, std::string_view id);

  // Why `file` could not be used, or empty when it loaded.
  std::string LoadError(std::string_view file);
  // True when `file` could not be used for lack of memory: its messages then
  // read as keys through no fault of the installation.
  bool LackedMemory(std::string_view file);

  const std::string& directory() const { return directory_; }

 private:
  const Catalogue* Get(std::string_view file);

  std::string directory_;
  struct Entry {
    std::optional<Catalogue> catalogue;
    std::string error;
    bool no_memory = false;
  };
  using Loaded = std::map<std::string, Entry, std::less<>>;
  static const Catalogue* Usable(Loaded::const_iterator it) {
    return it->second.catalogue ? &*it->second.catalogue : nullptr;
  }
  Loaded loaded_;
  // The file asked for last (entries of a map stay where they are).
  Loaded::iterator last_ = loaded_.end();
};

// The file that holds the host's sentences for message sets S and C.
inline constexpr char kHostCatalogue[] = "qxrcli_msg.xml";

// Values of the host's own placeholders.
struct HostFields {
  std::string hub;     // e.g. "the hub demo.hub"
  std::string reason;  // why the hub could not be used; may be empty
};

// Fills in the placeholders of `sentence`.
std::string Substitute(std::string_view sentence, const std::vector<std::string>& params,
                       const HostFields& fields);

// A message reference: "NNNE@S" or "NNNE@C", optionally "@count@p1@p2...".
struct Reference {
  std::string id;                   // "005E@S"
  std::vector<std::string> params;  // as written, the token HP not yet read
};

// True when `text` has the form of a reference (three digits, E, @, S or C,
// then the end or "@"); a statement never has it.
bool LooksLikeReference(std::string_view text);

// Splits a reference. A parameter may itself hold "@" (a name from the
// hub): fields beyond the count belong to the first parameter, since every
// reference carries its free text first and its fixed tokens behind it.
// Fails when the text is not a reference or its count is not a number.
std::optional<Reference> ParseReference(std::string_view text);

// The sentence for a reference left by a command, without the "qxrcli: "
// prefix: from the host catalogue with its parameters filled in, a
// parameter "HP" after the first read as the hub's name, and the value of
// "017E@S" followed by "..." when it arrived shortened; for a reference
// the catalogue does not know, or whose sentence comes out empty, and for a
// text that is no reference, "message " followed by the raw text ("014E@C"
// and "001E@S" with the hub's name and the reason in brackets).
std::string ReferenceSentence(Catalogues& catalogues, std::string_view text,
                              const HostFields& fields);

// The sentence for a keyed message of a catalogue file; when the file or
// the key is missing or the sentence comes out empty, "message KEY (FILE)"
// followed by ": " and the parameters joined with ", " when there are any.
std::string KeyedSentence(Catalogues& catalogues, std::string_view file, std::string_view key,
                          const std::vector<std::string>& params, const HostFields& fields);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_CATALOGUE_H_

// Copyright the qxr authors.
// The configuration file of `qxrhub serve`, read as command-line words. Its
// form, one setting a line:
//
//   # a comment: a line whose first non-blank character is #
//   store = /var/lib/qxrhub/hub.db
//   listen = 127.0.0.1:7557
//   store = "host=hubdb1,hubdb2 dbname=qxr"
//
// A name is the long option without its dashes, the value all that follows
// the first '=' with the blanks around it trimmed (a pair of double quotes
// around it is taken off, nothing else is unquoted). Each line stands for
// the words "--NAME" "VALUE", put before the words of the command line, so
// that the command line wins and every option of serve can be set without
// this file knowing of it. Blank lines are skipped.
#ifndef QXR_SERVER_CONFIG_FILE_H_
#define QXR_SERVER_CONFIG_FILE_H_

#include <functional>
#include <string>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Server {

// Read when `qxrhub serve` is given no --config and the file exists.
inline constexpr const char* kDefaultConfigFile = "/etc/qxr/qxrhub.conf";

// The words of `qxrhub serve` once its configuration file is read.
struct ServeWords {
  std::string config_file;                 // the file read; empty when none
  std::vector<std::string> file_words;     // "--NAME" "VALUE" for each line
  std::vector<std::string> command_words;  // the command line without --config
  // What the serve options parser reads: the file's words, then the
  // command line's.
  std::vector<std::string> All() const;
};

// Checks the words of one line ("--NAME" "VALUE") as the serve options
// parser would, without the rules across options (which hold only for all
// of them together): InvalidArgument with the parser's sentence.
using LineCheck = std::function<Status(const std::vector<std::string>& words)>;

// Takes --config FILE (or --config=FILE) out of the words behind "serve"
// and reads that file, or `default_file` when there is none and it exists.
// InvalidArgument for --config without a file or given twice, and for a
// line of the file that is not "NAME = VALUE" or that `check` refuses (an
// unknown name, a bad value), naming the file and the line; Failed when the
// file cannot be read.
StatusOr<ServeWords> ReadServeWords(const std::vector<std::string>& words,
                                    const std::string& default_file, const LineCheck& check);

// Reads the file at `path` into words as above.
StatusOr<std::vector<std::string>> ReadConfigFile(const std::string& path, const LineCheck& check);

// The same for the file's text; `path` only names the file in errors.
StatusOr<std::vector<std::string>> ParseConfigText(const std::string& text, const std::string& path,
                                                   const LineCheck& check);

// SIGHUP: `running`'s configuration file read again, with the same command
// line. The status of ReadServeWords when it cannot be read or holds a bad
// line (the running options then stay as they are); otherwise the new
// words. Without a configuration file, `running` itself.
StatusOr<ServeWords> RereadServeWords(const ServeWords& running, const LineCheck& check);

// The options whose value differs between two sets of serve words (the
// last value of each counts, and one given in only one of them differs),
// by name without dashes, in order of first appearance.
std::vector<std::string> ChangedOptions(const std::vector<std::string>& before,
                                        const std::vector<std::string>& after);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_CONFIG_FILE_H_

// Copyright the qxr authors.
// The configuration file of qxrhub serve; see config_file.h.
#include "server/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string_view>

#include "support/unique_fd.h"

namespace QXR {
namespace Server {
namespace {

// Larger than any configuration a person writes; a file past it is a
// mistake (a hub file named by accident), not a configuration.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The result is a view into the caller's bytes and is valid only as long as they are. "\r" is in
// the set so that lines ending in CR LF read the same. For "  a b\r" first is 2 and last is 4, so
// substr(2, 3) gives "a b".
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  // A text of blanks only has no first character to keep, and substr(npos) would throw.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Appends to `text`, which must come in empty for the size limit to be right. After a failure it
// may hold part of the file, so the caller drops it.
Status ReadWhole(const std::string& path, std::string* text) {
  // O_NONBLOCK: a FIFO named by mistake does not hang the start.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return Status::Failed("configuration file " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The open descriptor is checked, not the path, so what is checked is also what is read. A
  // folder opens without error for reading, hence the test here. If fstat fails, `st` is still all
  // zero, S_ISDIR is false and the message takes errno.
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Status::Failed("configuration file " + path + ": " +
                          (S_ISDIR(st.st_mode) ? "a folder, not a file" : std::strerror(errno)));
  }
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;  // an empty FIFO
    if (got < 0) return Status::Failed("configuration file " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
    // Checked after each chunk, so an endless source such as a device stops at most one buffer
    // past the limit. A file of exactly 1048576 bytes still passes.
    if (text->size() > kMaxConfigBytes) {
      return Status::Failed("configuration file " + path + ": larger than " +
                            std::to_string(kMaxConfigBytes) + " bytes");
    }
  }
  return Status::Ok();
}

}  // namespace

std::vector<std::string> ServeWords::All() const {
  std::vector<std::string> all = file_words;
  all.insert(all.end(), command_words.begin(), command_words.end());
  return all;
}

// The two kinds of failure keep their codes: Failed when the file cannot be read, InvalidArgument
// when a line of it is bad.
StatusOr<std::vector<std::string>> ReadConfigFile(const std::string& path, const LineCheck& check) {
  std::string text;
  Status read = ReadWhole(path, &text);
  if (!read.ok()) return read;
  return ParseConfigText(text, path, check);
}

// The first bad line ends the parse and no words are returned, so a caller never gets half a file.
StatusOr<std::vector<std::string>> ParseConfigText(const std::string& text, const std::string& path,
                                                   const LineCheck& check) {
  std::vector<std::string> words;
  std::size_t number = 0;
  // "a\nb" has size 3: the line ends are 1 and 3, and `at` goes 0, 2, 4. A last line without a
  // newline is still read, and a final newline adds no empty line.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trimmed(std::string_view(text).substr(at, end - at));
    // Moving on and counting come before any `continue`, so blank and comment lines count and the
    // number in an error matches what an editor shows.
    at = end + 1;
    ++number;
    const auto refuse = [&](const std::string& why) {
      return Status::InvalidArgument("configuration file " + path + ": line " +
                                     std::to_string(number) + ": " + why);
    };
    if (line.empty() || line[0] == '#') continue;
    // A std::string can carry a NUL, but a C call given its c_str() would stop there and see a
    // shorter value.
    if (line.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
    // Only the first '=' splits, so "store = host=a" gives the value "host=a".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return refuse("not NAME = VALUE");
    const std::string name(Trimmed(line.substr(0, eq)));
    std::string_view value = Trimmed(line.substr(eq + 1));
    if (name.empty() || name[0] == '-' ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
      return refuse("'" + name +
                    "' is no option name: write it as on the command line, without "
                    "the dashes (listen = 127.0.0.1:7557)");
    }
    if (name == "config") return refuse("config names this file; it cannot be set inside it");
    // The length test keeps a lone double quote, which is both front and back, from making size()
    // - 2 wrap around. Blanks inside the quotes stay because trimming is already done.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    const std::vector<std::string> pair = {"--" + name, std::string(value)};
    // Checking line by line is what lets the error name the line. Rules across options have to
    // wait until all words are together.
    Status checked = check(pair);
    if (!checked.ok()) return refuse(checked.message());
    words.insert(words.end(), pair.begin(), pair.end());
  }
  return words;
}

StatusOr<ServeWords> ReadServeWords(const std::vector<std::string>& words,
                                    const std::string& default_file, const LineCheck& check) {
  ServeWords serve;
  bool given = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string file;
    if (w == "--config") {
      if (i + 1 >= words.size()) return Status::InvalidArgument("--config needs a file");
      file = words[++i];
    } else if (w.rfind("--config=", 0) == 0) {
      file = w.substr(std::strlen("--config="));
    } else {
      serve.command_words.push_back(w);
      continue;
    }
    // Two --config options are refused even when they name the same file.
    if (given) return Status::InvalidArgument("--config given twice");
    if (file.empty()) return Status::InvalidArgument("--config needs a file");
    given = true;
    serve.config_file = file;
  }
  if (!given) {
    // Only existence is tested. A default file that is there but cannot be read fails below
    // instead of being passed over. A file named by --config skips this test, so a missing one is
    // an error.
    if (default_file.empty() || access(default_file.c_str(), F_OK) != 0) return serve;
    serve.config_file = default_file;
  }
  StatusOr<std::vector<std::string>> file_words = ReadConfigFile(serve.config_file, check);
  if (!file_words.ok()) return file_words.status();
  serve.file_words = std::move(*file_words);
  return serve;
}

// The new words are built in a copy, so `running` stays valid whatever happens. If no file was
// read at the start, config_file is empty and a default file created later is not picked up.
StatusOr<ServeWords> RereadServeWords(const ServeWords& running, const LineCheck& check) {
  if (running.config_file.empty()) return running;
  StatusOr<std::vector<std::string>> file_words = ReadConfigFile(running.config_file, check);
  if (!file_words.ok()) return file_words.status();
  ServeWords next = running;
  next.file_words = std::move(*file_words);
  return next;
}

std::vector<std::string> ChangedOptions(const std::vector<std::string>& before,
                                        const std::vector<std::string>& after) {
  // Every serve option takes a value: "--name value" or "--name=value".
  const auto last_values = [](const std::vector<std::string>& words,
                              std::vector<std::string>* order) {
    std::map<std::string, std::string> values;
    std::size_t i = 0;
    while (i < words.size()) {
      std::string name = words[i++];
      std::string value;
      const std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (i < words.size()) {
        value = words[i++];
      }
      if (name.rfind("--", 0) == 0) name.erase(0, 2);
      // `values` is new for each call but `order` is shared by both, so a name present before and
      // after is listed twice. The `listed` check below drops the second.
      if (values.count(name) == 0) order->push_back(name);
      values[name] = value;
    }
    return values;
  };
  std::vector<std::string> order;
  const std::map<std::string, std::string> old_values = last_values(before, &order);
  const std::map<std::string, std::string> new_values = last_values(after, &order);
  std::vector<std::string> changed;
  for (const std::string& name : order) {
    const auto a = old_values.find(name);
    const auto b = new_values.find(name);
    // The end() tests come first, so neither iterator is dereferenced when its name is missing.
    const bool differs = a == old_values.end() || b == new_values.end() || a->second != b->second;
    bool listed = false;
    for (const std::string& c : changed) listed = listed || c == name;
    if (differs && !listed) changed.push_back(name);
  }
  return changed;
}

}  // namespace Server
}  // namespace QXR

// Copyright the qxr authors.
// The trace facility: settings, line layout and output.
#include "support/trace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "support/utc_time.h"
#include "support/visible_text.h"

unsigned TRC1_Generation = 1u;

// A program that carries a plug-in has two copies of this facility, the
// host's and the plug-in's, and both read QXR_TRACE_FILE. This is the mark
// of the file from there that one of them found unusable and said so (0:
// none yet). The copies share the host's: qxrcli lists it among the names
// it exports, and a host that exports all its names exports it too; the
// plug-in's own is hidden by its export map. Neither copy changes the
// environment, which is the host's and which its other threads may read.
extern "C" {
extern __attribute__((visibility("default"))) std::atomic<std::uint64_t> TRC1_UnusableFileTold;
std::atomic<std::uint64_t> TRC1_UnusableFileTold{0};
}
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the two copies share the flag without a lock");

namespace {

struct Settings {
  bool loaded = false;
  unsigned mask = 0u;
  std::string file;                    // empty: standard error
  bool file_from_environment = false;  // `file` is what QXR_TRACE_FILE held
  FILE* out = nullptr;
};

Settings& TheSettings() {
  static Settings settings;
  return settings;
}

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void CloseOutput(Settings& s) {
  if (s.out != nullptr && s.out != stderr) std::fclose(s.out);
  s.out = nullptr;
}

void Apply(const char* classes, const char* file, bool from_environment) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  Settings& s = TheSettings();
  CloseOutput(s);
  s.loaded = true;
  s.mask = TRC1_ParseClasses(classes);
  s.file = (file != nullptr) ? file : "";
  s.file_from_environment = from_environment;
  ++TRC1_Generation;
}

void LoadOnce() {
  if (!TheSettings().loaded) TRC1_ConfigureFromEnvironment();
}

bool WordIs(const char* begin, std::size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(begin[i])) != word[i]) return false;
  }
  return true;
}

const char* ClassName(unsigned traceClass) {
  switch (traceClass) {
    case TRC1_FLOW:
      return "FLOW";
    case TRC1_DETAIL:
      return "DETAIL";
    case TRC1_ERROR:
      return "ERROR";
    case TRC1_HUB:
      return "HUB";
    default:
      return "TRACE";
  }
}

// One conversion formatted on its own, with the width and precision taken
// from the arguments where the format asks for them ("*").
template <class T>
std::string Piece(const std::string& format_piece, const int* stars, int star_count, T value) {
  char small[256];
  int needed = -1;
  if (star_count == 0) needed = std::snprintf(small, sizeof small, format_piece.c_str(), value);
  if (star_count == 1)
    needed = std::snprintf(small, sizeof small, format_piece.c_str(), stars[0], value);
  if (star_count == 2) {
    needed = std::snprintf(small, sizeof small, format_piece.c_str(), stars[0], stars[1], value);
  }
  if (needed < 0) return std::string();
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, needed);
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  if (star_count == 0) std::snprintf(&text[0], text.size(), format_piece.c_str(), value);
  if (star_count == 1) std::snprintf(&text[0], text.size(), format_piece.c_str(), stars[0], value);
  if (star_count == 2) {
    std::snprintf(&text[0], text.size(), format_piece.c_str(), stars[0], stars[1], value);
  }
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

bool IsFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The format text filled in. The format's own characters stand as written
// (a format may hold a line end on purpose); what each conversion puts in
// is made visible, so a value can never end the line or forge another one.
// The conversions are walked one by one to take each argument with its own
// type; at a conversion this walker does not know the rest of the format is
// kept as written, since its argument types cannot be known.
std::string Format(const char* format, va_list args) {
  std::string text;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      text.push_back(*p++);
      continue;
    }
    const char* begin = p++;
    if (*p == '%') {
      text.push_back('%');
      ++p;
      continue;
    }
    int stars[2] = {0, 0};
    int star_count = 0;
    while (IsFlag(*p)) ++p;
    if (*p == '*') {
      stars[star_count++] = va_arg(args, int);
      ++p;
    }
    while (IsDigit(*p)) ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        stars[star_count++] = va_arg(args, int);
        ++p;
      }
      while (IsDigit(*p)) ++p;
    }
    std::string length;
    while (*p == 'h' || *p == 'l' || *p == 'z' || *p == 'j' || *p == 't' || *p == 'L') {
      length.push_back(*p++);
    }
    const char conversion = *p;
    if (conversion == '\0') {
      text.append(begin);
      break;
    }
    ++p;
    const std::string format_piece(begin, p);
    std::string piece;
    // Wide texts ("%ls") are not narrow pointers: kept as written below.
    const char kind = conversion == 's' && !length.empty() ? '?' : conversion;
    switch (kind) {
      case 'd':
      case 'i':
        if (length == "l") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, long));
        } else if (length == "ll") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, long long));
        } else if (length == "z" || length == "t") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, std::ptrdiff_t));
        } else if (length == "j") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, std::intmax_t));
        } else {
          piece = Piece(format_piece, stars, star_count, va_arg(args, int));
        }
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (length == "l") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, unsigned long));
        } else if (length == "ll") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, unsigned long long));
        } else if (length == "z" || length == "t") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, std::size_t));
        } else if (length == "j") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, std::uintmax_t));
        } else {
          piece = Piece(format_piece, stars, star_count, va_arg(args, unsigned));
        }
        break;
      case 'c':
        piece = Piece(format_piece, stars, star_count, va_arg(args, int));
        break;
      case 's': {
        const char* value = va_arg(args, const char*);
        piece = Piece(format_piece, stars, star_count, value != nullptr ? value : "(null)");
        break;
      }
      case 'p':
        piece = Piece(format_piece, stars, star_count, va_arg(args, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") {
          piece = Piece(format_piece, stars, star_count, va_arg(args, long double));
        } else {
          piece = Piece(format_piece, stars, star_count, va_arg(args, double));
        }
        break;
      case 'n':
        // Writes through a pointer: never done for a trace line.
        (void)va_arg(args, void*);
        break;
      default:
        text.append(begin);
        return text;
    }
    QXR::AppendVisible(text, piece);
  }
  return text;
}

// The trace file holds command lines and whole hub replies: it is created
// for its owner alone (0600), a symbolic link planted at its name is not
// followed, and it is closed in programs the process starts. A FIFO without
// a reader is refused rather than waited on. Null with the reason otherwise.
FILE* OpenTraceFile(const std::string& path, std::string& why) {
  const int fd =
      open(path.c_str(),
           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    why = error == ELOOP   ? "it is a symbolic link, which is not followed"
          : error == ENXIO ? "it is a FIFO that nobody reads"
                           : std::strerror(error);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    why = "it is not a regular file";
    close(fd);
    return nullptr;
  }
  // Writes wait again once the file is open: a line is never dropped.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    why = std::strerror(errno);
    close(fd);
  }
  return file;
}

// The flag the copies share: the first one found of the name, which in the
// plug-in is the host's; this copy's own where the host exports none.
std::atomic<std::uint64_t>& UnusableFileTold() {
  static std::atomic<std::uint64_t>* const told = [] {
    void* found = dlsym(RTLD_DEFAULT, "TRC1_UnusableFileTold");
    return found != nullptr ? static_cast<std::atomic<std::uint64_t>*>(found)
                            : &TRC1_UnusableFileTold;
  }();
  return *told;
}

// A file's mark in the shared flag: a hash of its name (FNV-1a), never 0.
std::uint64_t MarkOf(const std::string& file) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : file) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash != 0 ? hash : 1;
}

// Whether a copy, this one or the other, found the environment's file
// unusable already.
bool ToldUnusable(const Settings& s) {
  return s.file_from_environment && UnusableFileTold().load() == MarkOf(s.file);
}

// Says once on standard error that the trace file cannot be used and that
// the lines go to standard error instead; for the environment's file, once
// for both copies.
void NoticeUnusableFile(const Settings& s, const std::string& why) {
  if (s.file_from_environment && UnusableFileTold().exchange(MarkOf(s.file)) == MarkOf(s.file)) {
    return;  // told already
  }
  std::fprintf(stderr,
               "%s: the trace file %s cannot be used (%s); the trace goes to standard error\n",
               program_invocation_short_name, QXR::VisibleText(s.file).c_str(), why.c_str());
}

// The trace's stream, opened at its first use; called with the lock held.
// Where the other copy found the file unusable, the lines go to standard
// error with its lines, without trying the file again.
FILE* Output(Settings& s) {
  if (s.out == nullptr) {
    std::string why;
    s.out = s.file.empty() || ToldUnusable(s) ? stderr : OpenTraceFile(s.file, why);
    // An unusable trace file must not break the command: the lines go to
    // standard error, and the user is told so once.
    if (s.out == nullptr) {
      NoticeUnusableFile(s, why);
      s.out = stderr;
    }
  }
  return s.out;
}

void WriteLine(unsigned traceClass, const char* function, const char* text) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  char stamp[QXR::kUtcStampSize];
  QXR::WriteUtcMillis(now.tv_sec, static_cast<int>(now.tv_usec / 1000), stamp);

  std::lock_guard<std::mutex> lock(OutputMutex());
  Settings& s = TheSettings();
  Output(s);
  // Standard output first, so that a user who reads both sees them in the
  // order they were made; its own writer checks what this flush meets.
  if (s.out == stderr) std::fflush(stdout);
  std::fprintf(s.out, "%s %ld %s %s: %s\n", stamp, static_cast<long>(getpid()),
               ClassName(traceClass), function != nullptr ? function : "?", text);
  std::fflush(s.out);
}

// The callers are C and plug-in code that expects no exception: a line
// whose text cannot be made for lack of memory says so instead.
void WriteFormatted(unsigned traceClass, const char* function, const char* format, va_list args) {
  try {
    const std::string text = Format(format, args);
    WriteLine(traceClass, function, text.c_str());
  } catch (...) {
    WriteLine(traceClass, function, "[trace text lost: not enough memory]");
  }
}

}  // namespace

extern "C" {

unsigned TRC1_ParseClasses(const char* classes) {
  if (classes == nullptr) return 0u;
  while (*classes == ' ') ++classes;
  if (classes[0] == '0' && (classes[1] == 'x' || classes[1] == 'X')) {
    char* end = nullptr;
    const unsigned long mask = std::strtoul(classes, &end, 16);
    return static_cast<unsigned>(mask) & (TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  }
  unsigned mask = 0u;
  const char* p = classes;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ') ++p;
    const char* begin = p;
    while (*p != '\0' && *p != ',' && *p != ' ') ++p;
    const std::size_t length = static_cast<std::size_t>(p - begin);
    if (WordIs(begin, length, "flow"))
      mask |= TRC1_FLOW;
    else if (WordIs(begin, length, "detail"))
      mask |= TRC1_DETAIL;
    else if (WordIs(begin, length, "error"))
      mask |= TRC1_ERROR;
    else if (WordIs(begin, length, "hub"))
      mask |= TRC1_HUB;
    else if (WordIs(begin, length, "all"))
      mask |= TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR;
  }
  return mask;
}

void TRC1_WriteText(const char* text, unsigned long length) {
  if (text == nullptr || length == 0) return;
  LoadOnce();
  std::lock_guard<std::mutex> lock(OutputMutex());
  Settings& s = TheSettings();
  FILE* out = Output(s);
  if (out == stderr) std::fflush(stdout);
  std::fwrite(text, 1, length, out);
  std::fflush(out);
}

void TRC1_Configure(const char* classes, const char* file) { Apply(classes, file, false); }

void TRC1_ConfigureFromEnvironment(void) {
  Apply(std::getenv("QXR_TRACE"), std::getenv("QXR_TRACE_FILE"), true);
}

void TRC1_Sync(TRC1_Unit* unit) {
  LoadOnce();
  unit->flags = TheSettings().mask;
  unit->generation = TRC1_Generation;
}

void TRC1_Event(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(TRC1_FLOW, function, format, args);
  va_end(args);
}

void TRC1_Printf(unsigned traceClass, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(traceClass, function, format, args);
  va_end(args);
}

}  // extern "C"

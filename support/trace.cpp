// Copyright the qxr authors.
// The trace facility: settings, line layout and output.
#include "support/trace.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

unsigned TRC1_Generation = 1u;

namespace {

struct Settings {
  bool loaded = false;
  unsigned mask = 0u;
  std::string file;  // empty: standard error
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

void Apply(const char* classes, const char* file) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  Settings& s = TheSettings();
  CloseOutput(s);
  s.loaded = true;
  s.mask = TRC1_ParseClasses(classes);
  s.file = (file != nullptr) ? file : "";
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
    default:
      return "TRACE";
  }
}

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string(format);
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, needed);
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

void WriteLine(unsigned traceClass, const char* function, const std::string& text) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_usec / 1000));

  std::lock_guard<std::mutex> lock(OutputMutex());
  Settings& s = TheSettings();
  if (s.out == nullptr) {
    s.out = s.file.empty() ? stderr : std::fopen(s.file.c_str(), "a");
    // An unwritable trace file must not break the command: fall back.
    if (s.out == nullptr) s.out = stderr;
  }
  std::fprintf(s.out, "%s %ld %s %s: %s\n", stamp, static_cast<long>(getpid()),
               ClassName(traceClass), function != nullptr ? function : "?", text.c_str());
  std::fflush(s.out);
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
    else if (WordIs(begin, length, "all"))
      mask |= TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR;
  }
  return mask;
}

void TRC1_Configure(const char* classes, const char* file) { Apply(classes, file); }

void TRC1_ConfigureFromEnvironment(void) {
  Apply(std::getenv("QXR_TRACE"), std::getenv("QXR_TRACE_FILE"));
}

void TRC1_Sync(TRC1_Unit* unit) {
  LoadOnce();
  unit->flags = TheSettings().mask;
  unit->generation = TRC1_Generation;
}

void TRC1_Event(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  WriteLine(TRC1_FLOW, function, text);
}

void TRC1_Printf(unsigned traceClass, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  WriteLine(traceClass, function, text);
}

}  // extern "C"

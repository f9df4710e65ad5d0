// Copyright the qxr authors.
// qxrhub-gen: makes a hub file, either from SQL texts run over the hub schema
// or generated with a given number of hosts and agents (into a file, or into
// a PostgreSQL database), or brings an older hub file up to the schema's
// indexes. Exit 0 on success, 1 when the hub cannot be made or upgraded, 64
// for a wrong command line.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/pg/pg_loader.h"
#include "hub/pg/pg_store.h"
#include "support/numbers.h"
#include "support/version.h"

namespace {

// Turns the command line into one Options value and then does one of three jobs: upgrade a hub,
// write one from SQL texts, or write a generated one. ParseCommandLine refuses wrong combinations
// before any hub is touched, so main can choose the job just by which fields are filled. Both
// writing jobs sit behind one callable that takes a path; main calls it on the --out file or hands
// it to the PostgreSQL loader. Failures come back to main as a string or a Status, and it prints
// them to stderr and sets the exit code.
constexpr const char* kUsage =
    "usage: qxrhub-gen --sql FILE... --out HUBFILE\n"
    "       qxrhub-gen --hosts N --agents M [--seed S] --out HUBFILE\n"
    "       qxrhub-gen --upgrade HUBFILE\n"
    "       qxrhub-gen --help | --version\n"
    "\n"
    "  --sql FILE...  run the hub schema, then these SQL files in order\n"
    "  --hosts N      generate N hosts, each with one operating-system agent\n"
    "  --agents M     and M application agents with their configuration rows\n"
    "  --seed S       seed of the generated values (default 1)\n"
    "  --out HUBFILE  the hub file to write; an existing one is replaced whole\n"
    "  --out postgresql://...  (or \"host=... dbname=...\") load the hub into that\n"
    "                 database instead, in one transaction; its rows are replaced\n"
    "  --upgrade HUBFILE  add the hub schema's indexes that the hub file lacks;\n"
    "                 it is replaced whole, or left alone when none is missing\n"
    "\n"
    "  --version      show the version, revision and libraries\n"
    "\n"
    "Exit status: 0 the hub was written or upgraded, 1 it cannot be made or\n"
    "upgraded, 64 usage. See qxrhub-gen(1) for the whole reference.\n";

constexpr int kExitUsage = 64;

// An empty string or list means the option was not given. The numbers need separate have_ flags
// because 0 is an accepted value for each of them and so cannot mark absence.
struct Options {
  std::vector<std::string> sql_files;
  std::string out;
  std::string upgrade;
  bool have_hosts = false;
  bool have_agents = false;
  bool have_seed = false;
  QXR::Hub::GeneratedHubLayout layout;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qxrhub-gen: %s\nqxrhub-gen: run 'qxrhub-gen --help' for the usage.\n",
               message.c_str());
  return kExitUsage;
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Appends to `text` instead of replacing it, so the caller passes an empty string; after a read
// error it may hold part of the file.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text->append(buffer, n);
  // fread answers 0 both at the end of the file and on an error. Without this check a half-read
  // SQL file would pass as a whole one.
  if (std::ferror(file.get()) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Fills `options` from the command line; answers "" or the usage error.
std::string ParseCommandLine(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only two leading dashes mark the next argument as an option: "-5" still counts as a value
    // and goes on to the number check, while a file named "--x" has to be given as "./--x".
    const bool has_value = i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0;
    if (arg == "--sql") {
      if (!has_value) return "--sql needs at least one file";
      // Takes every argument up to the next option: "--sql a.sql b.sql --out h" yields two files.
      // A repeated --sql adds to the list, keeping the order.
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
        options->sql_files.emplace_back(argv[++i]);
    } else if (arg == "--out") {
      if (!has_value) return "--out needs a file";
      if (!options->out.empty()) return "--out given twice";
      options->out = argv[++i];
    } else if (arg == "--upgrade") {
      if (!has_value) return "--upgrade needs a hub file";
      if (!options->upgrade.empty()) return "--upgrade given twice";
      options->upgrade = argv[++i];
    } else if (arg == "--hosts" || arg == "--agents" || arg == "--seed") {
      if (!has_value) return arg + " needs a number";
      const bool seed = arg == "--seed";
      const std::uint64_t max =
          seed ? UINT64_MAX
               : static_cast<std::uint64_t>(arg == "--hosts" ? QXR::Hub::kMaxGeneratedHosts
                                                             : QXR::Hub::kMaxGeneratedAgents);
      // The range is checked on the 64-bit value, before hosts and agents are narrowed to int
      // below.
      const QXR::StatusOr<std::uint64_t> value = QXR::ParseNumber<std::uint64_t>(argv[++i], 0, max);
      if (!value.ok()) {
        return arg + " takes a whole number from 0 to " + std::to_string(max) + ", not \"" +
               argv[i] + "\"";
      }
      // Pointing at the option's own flag lets one check catch duplicates of all three.
      bool* seen = seed               ? &options->have_seed
                   : arg == "--hosts" ? &options->have_hosts
                                      : &options->have_agents;
      if (*seen) return arg + " given twice";
      *seen = true;
      if (seed) {
        options->layout.seed = *value;
      } else if (arg == "--hosts") {
        options->layout.hosts = static_cast<int>(*value);
      } else {
        options->layout.agents = static_cast<int>(*value);
      }
    } else {
      return "unknown argument \"" + arg + "\"";
    }
  }
  // A lone --seed counts as generating, so "--seed 7 --out h" is told that --hosts and --agents go
  // together.
  const bool generate = options->have_hosts || options->have_agents || options->have_seed;
  // Handled before the --out check, since an upgrade names its own file and takes no --out.
  if (!options->upgrade.empty()) {
    if (generate || !options->sql_files.empty() || !options->out.empty()) {
      return "--upgrade stands alone";
    }
    return "";
  }
  if (!options->sql_files.empty() && generate)
    return "--sql cannot be combined with --hosts, --agents or --seed";
  if (options->sql_files.empty() && !generate) return "give either --sql or --hosts and --agents";
  if (generate && !(options->have_hosts && options->have_agents))
    return "--hosts and --agents go together";
  if (options->out.empty()) return "--out is missing";
  return "";
}

}  // namespace

// Help and version are looked for in a pass of their own, so they answer even when the rest of the
// line is wrong. Whichever comes first wins, and "-h" is caught even where a value would stand, as
// in "--out -h".
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      const std::string text =
          QXR::VersionText("qxrhub-gen", {std::string("SQLite ") + sqlite3_libversion(),
                                          "libpq " + QXR::PostgresVersionText(PQlibVersion())});
      std::fputs(text.c_str(), stdout);
      return 0;
    }
  }
  Options options;
  const std::string usage_error = ParseCommandLine(argc, argv, &options);
  if (!usage_error.empty()) return UsageError(usage_error);

  QXR::Status status;
  if (!options.upgrade.empty()) {
    std::vector<std::string> added;
    status = QXR::Hub::UpgradeHub(options.upgrade, &added);
    for (const std::string& index : added) {
      std::printf("qxrhub-gen: %s: added the index %s\n", options.upgrade.c_str(), index.c_str());
    }
    // An empty list alone does not show that nothing was missing, as a failed upgrade can leave it
    // empty too; hence the status test.
    if (status.ok() && added.empty()) {
      std::printf("qxrhub-gen: %s has every index of the hub schema\n", options.upgrade.c_str());
    }
  } else {
    // All SQL files are read before anything is written, so an unreadable one ends the run with
    // the old hub still in place.
    std::vector<QXR::Hub::SqlText> texts;
    for (const std::string& path : options.sql_files) {
      QXR::Hub::SqlText text{path, ""};
      std::string error;
      if (!ReadWholeFile(path, &text.text, &error)) {
        std::fprintf(stderr, "qxrhub-gen: %s\n", error.c_str());
        return 1;
      }
      texts.push_back(std::move(text));
    }
    // Parsing let through either SQL files or generation, never both, so an empty file list means
    // generate. Captures by reference: `options` and `texts` must outlive its use.
    auto write = [&](const std::string& path) {
      return options.sql_files.empty() ? QXR::Hub::WriteGeneratedHub(path, options.layout)
                                       : QXR::Hub::WriteHubFromSql(path, texts);
    };
    if (QXR::Hub::IsPostgresLocation(options.out)) {
      QXR::StatusOr<QXR::Hub::LoadCounts> loaded =
          QXR::Hub::LoadPostgresFromWriter(options.out, write);
      // On success `status` keeps its default value, which the shared check below takes as ok.
      if (!loaded.ok()) status = loaded.status();
    } else {
      status = write(options.out);
    }
  }
  if (!status.ok()) {
    std::fprintf(stderr, "qxrhub-gen: %s\n", status.message().c_str());
    return 1;
  }
  return 0;
}

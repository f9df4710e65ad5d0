// Copyright the qxr authors.
// libFuzzer target for the hub's statement guard: raw text, and statements
// built from SQL tokens (statements, pragmas, attachments, functions that
// touch files), run against a copy of the demo hub, with SQLite's heap
// bounded by the hub's allocator as in the hub server. Whatever runs or is
// refused, afterwards the hub file is byte for byte what it was, its folder
// holds nothing else, and the connection answers the probe statements as it
// did at the start.
//
// Input: the first byte picks raw text or tokens; the rest is the text, or
// one token a byte. "@DIR@" stands for the hub's folder, so that a file a
// statement might make lands where the check looks.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub/sqlite/sqlite_heap.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/soap.h"

#ifndef QXR_FUZZ_DEMO_HUB
#error "QXR_FUZZ_DEMO_HUB names the demo hub file"
#endif

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}

const char* const kTokens[] = {"SELECT",
                               "*",
                               "FROM",
                               "Z3SRV.INODESTS",
                               "QXR.QXRDPLY",
                               "INODESTS",
                               "QXRDPLY",
                               "WHERE",
                               "NODE",
                               "PRODUCT",
                               "HOSTADDR",
                               "CONTEXT",
                               "=",
                               "'web01'",
                               "'*&lt;NM&gt;web01*'",
                               "LIKE",
                               "GLOB",
                               ";",
                               ",",
                               "(",
                               ")",
                               "AND",
                               "OR",
                               "NOT",
                               "UNION",
                               "ALL",
                               "LIMIT",
                               "1",
                               "0",
                               "-1",
                               "WITH",
                               "RECURSIVE",
                               "r(x)",
                               "AS",
                               "VALUES",
                               "ATTACH",
                               "DETACH",
                               "DATABASE",
                               "'@DIR@/x.db'",
                               "':memory:'",
                               "main",
                               "temp",
                               "x",
                               "PRAGMA",
                               "query_only",
                               "writable_schema",
                               "journal_mode",
                               "=WAL",
                               "INSERT",
                               "INTO",
                               "UPDATE",
                               "SET",
                               "DELETE",
                               "REPLACE",
                               "CREATE",
                               "TEMP",
                               "TABLE",
                               "VIEW",
                               "TRIGGER",
                               "INDEX",
                               "DROP",
                               "ALTER",
                               "VACUUM",
                               "REINDEX",
                               "ANALYZE",
                               "BEGIN",
                               "COMMIT",
                               "ROLLBACK",
                               "SAVEPOINT",
                               "RELEASE",
                               "EXPLAIN",
                               "QUERY",
                               "PLAN",
                               "sqlite_master",
                               "sqlite_schema",
                               "temp.sqlite_master",
                               "load_extension('x')",
                               "readfile('x')",
                               "writefile('x','y')",
                               "randomblob(100)",
                               "zeroblob(1000)",
                               "printf('%s',1)",
                               "hex(x)",
                               "like('a','b')",
                               "char(60)",
                               "--",
                               "/*",
                               "*/",
                               "'",
                               "\"",
                               "x'00'",
                               "NULL",
                               "CAST",
                               "TEXT",
                               "ORDER",
                               "BY",
                               "GROUP",
                               "HAVING",
                               "COUNT(*)",
                               "length(x)",
                               "substr(x,1)",
                               "ON",
                               "CONFLICT",
                               "RETURNING",
                               "DEFAULT",
                               "OFFSET",
                               "IN",
                               "JOIN",
                               "LEFT",
                               "USING",
                               "IS",
                               "?",
                               ":a",
                               "@b",
                               "$c",
                               "\n",
                               " "};

struct Hub {
  std::string folder;
  std::string path;
  std::string bytes;  // the file as copied
  std::unique_ptr<QXR::Hub::SqliteStore> store;
  std::vector<std::string> probe_replies;
};

const char* const kProbes[] = {
    "SELECT * FROM Z3SRV.INODESTS",
    "SELECT * FROM QXR.QXRDPLY",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;web01&lt;/NM&gt;*'",
    "SELECT name FROM temp.sqlite_master",
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A short budget keeps endless fuzzed statements from stalling the fuzzer.
// The probes run with the ordinary one: on a busy machine a probe held up
// for longer than the short budget would time out and read as a change.
constexpr std::chrono::milliseconds kFuzzedBudget{20};

// The reply envelope of a probe: rows and fault alike compare as text.
std::string Answer(QXR::Hub::Store& store, const char* sql) {
  store.SetStatementTimeout(QXR::Hub::Store::kDefaultStatementTimeout);
  return QXR::Hub::EncodeResult(store.Select(sql));
}

Hub& TheHub() {
  static Hub* hub = [] {
    auto* h = new Hub();
    char pattern[] = "/tmp/qxr_guard_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    h->folder = pattern;
    h->path = h->folder + "/demo.hub";
    std::filesystem::copy_file(QXR_FUZZ_DEMO_HUB, h->path);
    h->bytes = ReadAll(h->path);
    auto opened = QXR::Hub::SqliteStore::Open(h->path);
    if (!opened.ok()) std::abort();
    h->store = std::move(*opened);
    for (const char* probe : kProbes) h->probe_replies.push_back(Answer(*h->store, probe));
    std::atexit([] { std::filesystem::remove_all(TheHub().folder); });
    return h;
  }();
  return *hub;
}

}  // namespace

// Before SQLite's first use, as its settings demand.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (!QXR::Hub::InstallSqliteHeap()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Hub& hub = TheHub();
  std::string sql;
  if (data[0] % 2 == 0) {
    sql.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    for (size_t i = 1; i < size; ++i) {
      if (!sql.empty()) sql.push_back(' ');
      sql += kTokens[data[i] % std::size(kTokens)];
    }
  }
  for (std::size_t at = sql.find("@DIR@"); at != std::string::npos; at = sql.find("@DIR@", at)) {
    sql.replace(at, 5, hub.folder);
    at += hub.folder.size();
  }
  // Raw, and as the host sends it; each answer is rows or a fault.
  hub.store->SetStatementTimeout(kFuzzedBudget);
  (void)hub.store->Select(sql);
  const auto sent = QXR::Hub::DecodeSelectRequest(QXR::Hub::EncodeSelectRequest(sql));
  if (sent.ok()) (void)hub.store->Select(*sent);

  Check(ReadAll(hub.path) == hub.bytes);
  Check(Listing(hub.folder) == std::set<std::string>{"demo.hub"});
  for (std::size_t k = 0; k < std::size(kProbes); ++k) {
    Check(Answer(*hub.store, kProbes[k]) == hub.probe_replies[k]);
  }
  return 0;
}

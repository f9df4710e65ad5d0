// Copyright the qxr authors.
// libFuzzer target for the host's embedded link and the statement shapes
// behind it: statements run through one FileHubLink over a copy of the demo
// hub (so its shape cache and prepared statements carry over from one input
// to the next) and, beside it, through a plain SQLite connection with the
// same hub attached and the hub's LIKE. Rows that the link answers must be
// exactly the rows plain SQLite gives for the same statement, and a
// statement plain SQLite refuses must be a fault: a statement shape may
// never make the link answer what the statement does not say. Every shape
// the lexer makes is also put to SQLite (statement_shape_oracle.h).
//
// Input: statements separated by NUL bytes, each XML text as the plug-in
// writes it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/hub_link.h"
#include "host/reply_cache.h"
#include "hub/sql/statement_shape.h"
#include "hub/sql/statement_shape_oracle.h"
#include "hub/sqlite/like.h"
#include "hub/sqlite/sqlite_heap.h"
#include "hub/wire/result.h"
#include "hub/wire/soap.h"

#ifndef QXR_FUZZ_DEMO_HUB
#error "QXR_FUZZ_DEMO_HUB names the demo hub file"
#endif

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}

// like() as the hub has it, without a deadline.
void Like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  }
  const auto text = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p != nullptr ? p : "",
                            static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  const QXR::StatusOr<bool> match =
      QXR::Hub::LikeMatch(text(argv[0]), text(argv[1]), argc == 3 ? text(argv[2]) : "");
  if (!match.ok()) return sqlite3_result_error(ctx, match.status().message().c_str(), -1);
  sqlite3_result_int(ctx, *match ? 1 : 0);
}

// Reading and calling functions only: whatever else a fuzzed statement
// does is the link's guard's to refuse, not the judge's to do.
int ReadOnly(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

struct World {
  std::string folder;
  std::unique_ptr<QXR::Host::FileHubLink> link;
  // The answers handed back, so that the link writes later ones over them.
  QXR::Host::ReplyCache replies;
  sqlite3* plain = nullptr;
  QXR::Hub::ShapeCache shapes;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    char pattern[] = "/tmp/qxr_hub_link_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    w->folder = pattern;
    const std::string path = w->folder + "/demo.hub";
    std::filesystem::copy_file(QXR_FUZZ_DEMO_HUB, path);
    // A short budget keeps endless statements from stalling the fuzzer.
    w->link = std::make_unique<QXR::Host::FileHubLink>(path, std::chrono::milliseconds(50));
    if (sqlite3_open_v2(":memory:", &w->plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    for (const char* schema : {"Z3SRV", "QXR"}) {
      const std::string attach = "ATTACH DATABASE 'file:" + path + "?mode=ro' AS " + schema;
      if (sqlite3_exec(w->plain, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::abort();
      }
    }
    for (int args : {2, 3}) {
      sqlite3_create_function(w->plain, "like", args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              &Like, nullptr, nullptr);
    }
    sqlite3_set_authorizer(w->plain, &ReadOnly, nullptr);
    std::atexit([] { std::filesystem::remove_all(TheWorld().folder); });
    return w;
  }();
  return *world;
}

// What the link's rows say, as the judge's cells are written.
std::vector<std::string> Cells(const QXR::Hub::Result& result) {
  std::vector<std::string> cells;
  for (const QXR::Hub::Row& row : result.rows) {
    for (const QXR::Hub::Value& v : row) cells.push_back(v ? "v:" + *v : "null");
  }
  return cells;
}

std::vector<std::string> PlainCells(const QXR::Hub::OracleAnswer& answer) {
  std::vector<std::string> cells;
  for (const std::string& cell : answer.cells) {
    const std::size_t colon = cell.find(':');
    const bool null = cell.compare(0, colon, std::to_string(SQLITE_NULL)) == 0;
    cells.push_back(null ? "null" : "v:" + cell.substr(colon + 1));
  }
  return cells;
}

void RunOne(World& world, std::string_view statement) {
  QXR::Host::HubAnswer answer = world.link->RunReusing(statement, world.replies.Spare());
  Check(answer.status == 0);
  const QXR::StatusOr<std::string> sql = QXR::Hub::DecodeStatementText(statement);
  if (!sql.ok()) {
    Check(!answer.fault.empty());
    return;
  }
  // Every shape the lexer makes stands for its statement as SQLite reads it.
  QXR::Hub::StatementShape shape;
  world.shapes.Shape(*sql, &shape);
  const std::string disagreement = QXR::Hub::ShapeDisagreement(world.plain, *sql, shape);
  if (!disagreement.empty() && std::getenv("QXR_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "statement: %s\n%s\n", sql->c_str(), disagreement.c_str());
  }
  Check(disagreement.empty());

  const QXR::Hub::OracleAnswer plain = QXR::Hub::RunOnSqlite(world.plain, *sql, nullptr, 200);
  if (plain.stopped || plain.more) return;
  if (!plain.prepared) {
    // SQLite refuses it: so must the link, whatever its shape looked like.
    Check(!answer.fault.empty());
    return;
  }
  if (answer.fault.empty()) {
    Check(answer.rows != nullptr);
    Check(plain.ran);
    Check(answer.rows->columns == plain.columns);
    Check(Cells(*answer.rows) == PlainCells(plain));
  }
  world.replies.Keep(std::move(answer.reply), std::move(answer.rows));
  world.replies.Release();
}

}  // namespace

// Before SQLite's first use, as its settings demand.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (!QXR::Hub::InstallSqliteHeap()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (int statements = 0; at <= input.size() && statements < 16; ++statements) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    RunOne(world, input.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}

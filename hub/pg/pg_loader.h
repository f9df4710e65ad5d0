// Copyright the qxr authors.
// Moving hub data into PostgreSQL: the layout (schemas z3srv and qxr, the
// tables inodests and qxrdply with the SQLite hub's columns, the indexes the
// command's statements use) and a loader that copies a hub file in.
#ifndef QXR_HUB_PG_PG_LOADER_H_
#define QXR_HUB_PG_PG_LOADER_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Hub {

// The layout as SQL text, every statement "IF NOT EXISTS". TRGM stands for
// the schema of the pg_trgm extension, whose trigram index serves the
// HOSTADDR LIKE look-ups; the host-name index (host_index.h) serves those
// of one host, HOSTADDR LIKE '*<NM>host</NM>*'. Columns compare byte by
// byte (COLLATE "C"), as the SQLite hub's do.
const char* PgLayoutSql();

struct LoadCounts {
  std::int64_t inodests = 0;
  std::int64_t qxrdply = 0;
};

// Copies the hub file `hub_file` into the database `location` (a role that may
// create schemas, tables and the pg_trgm extension, and write the tables):
// creates the layout where it is missing, then replaces the rows of both
// tables with the file's, with COPY, and analyzes them, all in one
// transaction. Node-status rows are written by (HOSTADDR, NODE), deployment
// rows in the file's order, so that the statements of the command list rows
// as the file answers them. Readers keep seeing the old rows until it commits;
// on any error it is rolled back and the database keeps the old rows. An
// error names the table and line when the server gave them. A connection text holding a
// password is refused (pg_store.h).
StatusOr<LoadCounts> LoadPostgresFromHubFile(const std::string& location,
                                             const std::string& hub_file);

// Has `make` write a hub file (hub_writer.h) in a temporary folder, loads
// it as LoadPostgresFromHubFile does, and removes the folder again.
StatusOr<LoadCounts> LoadPostgresFromWriter(const std::string& location,
                                            const std::function<Status(const std::string&)>& make);

// `qxrhub load`: the words behind "load" are
//   --store DATABASE (--from HUBFILE | --sql FILE...)
// DATABASE names a PostgreSQL database; --sql runs the hub schema and the files
// over an empty hub first, as qxrhub-gen does. On success one line on `out`
// says what was loaded where. Answers 0, 1 when the load failed (the reason
// on `err`, the database unchanged) or 64 for wrong words.
int RunLoadCommand(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_PG_PG_LOADER_H_

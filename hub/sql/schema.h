// Copyright the qxr authors.
// The hub schema (hub/sql/schema.sql), compiled in: the tables INODESTS and
// QXRDPLY and their indexes.
#ifndef QXR_HUB_SQL_SCHEMA_H_
#define QXR_HUB_SQL_SCHEMA_H_

#include <string>
#include <vector>

namespace QXR {
namespace Hub {

// The schema as SQL text.
const char* HubSchemaSql();

// Its statements as SQLite keeps them in a hub file's schema table: each
// from its CREATE to its last token, without the ';'. (schema.sql writes
// each statement from a line that begins with CREATE to a line that ends
// with ';', which is what this reads.)
const std::vector<std::string>& HubSchemaStatements();

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQL_SCHEMA_H_

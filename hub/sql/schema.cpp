// Copyright the qxr authors.
// The hub schema's statements, cut out of its text once.
#include "hub/sql/schema.h"

#include <string_view>

namespace QXR {
namespace Hub {

// Cuts the schema text into statements line by line: a line that begins with CREATE opens one, a
// line that ends with ';' closes it, and lines between statements are dropped. The list is built
// on the first call and shared by later ones.
const std::vector<std::string>& HubSchemaStatements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> found;
    std::string_view text = HubSchemaSql();
    std::string statement;
    bool inside = false;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (!inside && line.substr(0, 6) != "CREATE") continue;
      if (inside) statement += '\n';
      inside = true;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (!line.empty() && line.back() == ';') {
        line.remove_suffix(1);
        statement.append(line);
        found.push_back(std::move(statement));
        // A moved-from string holds unspecified text, so it is emptied before the next statement.
        statement.clear();
        inside = false;
        continue;
      }
      statement.append(line);
    }
    return found;
  }();
  return statements;
}

}  // namespace Hub
}  // namespace QXR

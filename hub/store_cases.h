// Copyright the qxr authors.
// The data and the ordinary statements that every store answers alike, for
// the stores' tests: data that the two dialects could read differently, and
// every kind of statement the command composes. Test-only, header-only.
#ifndef QXR_HUB_STORE_CASES_H_
#define QXR_HUB_STORE_CASES_H_

#include <algorithm>
#include <string>
#include <vector>

#include "hub/wire/result.h"

namespace QXR {
namespace Hub {
namespace Testing {

// Data that the two dialects could read differently: quotes, backslashes,
// wildcard characters and mixed case in names, non-ASCII letters, control
// characters and NULLs.
inline constexpr char kStoreHubSql[] = R"SQL(
INSERT INTO INODESTS VALUES
  ('web01', 'hub01', 'UX', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;'),
  ('web01:DB', 'web01', 'DB', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '04'),
  ('WEB01:mq', 'web01', 'MQ', 'ip.pipe:#10.0.4.11[1918]<NM>WEB01</NM>', 'N', '07.01.00', NULL),
  ('web010:DB', 'web010', 'DB', 'ip.pipe:#10.0.4.13[1918]<NM>web010</NM>', 'Y', '06.30.02', ''),
  ('web02', 'hub01', 'LZ', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('o''brien:DB', 'web02', 'DB', '<NM>web02</NM>', 'Y', NULL, ''),
  ('back\slash:DB', 'web02', 'DB', 'C:\dir\<NM>web02</NM>', 'Y', '1', 'a\b'),
  ('50%off:DB', 'web02', 'DB', '<NM>web02</NM>', 'Y', '1', ''),
  ('a_c:DB', 'web02', 'DB', '<NM>web02</NM>', 'Y', '1', ''),
  ('abc:DB', 'web02', 'DB', '<NM>web02</NM>', 'Y', '1', ''),
  ('a*c:DB', 'web02', 'DB', '<NM>web02</NM>', 'Y', '1', ''),
  ('café:DB', 'web02', 'DB', '<NM>café</NM>', 'Y', '1', ''),
  ('CAFÉ:DB', 'web02', 'DB', '<NM>CAFÉ</NM>', 'Y', '1', ''),
  ('日本:DB', 'web02', 'DB', '<NM>日本</NM>', 'N', '1', ''),
  ('tab	x:DB', 'web02', 'DB', 'line
break<NM>web02</NM>', 'Y', '1', ''),
  ('hub01', 'hub01', 'EM', 'ip.pipe:#10.0.4.1[1918]<NM>hub01</NM>', 'Y', '06.30.02', '04');
INSERT INTO QXRDPLY VALUES
  ('web01:DB', '', 'DB', 'GETCONFIG', '0', '', '', '[instance main]
[basic]
PORT = 50000
PATH = "C:\\db"', 't1'),
  ('web01:DB', 'web01', 'DB', 'GETCONFIG', '0', '', '', '[instance main]', 't2'),
  ('o''brien:DB', '', 'DB', 'GETCONFIG', '19', 'QXRDP0007E', 'web02:LZ', NULL, 't3'),
  ('café:DB', '', 'DB', 'GETCONFIG', '0', NULL, NULL, '[instance é]', 't4');
)SQL";

// Every kind of statement the command composes, and LIKE patterns whose
// wildcards, quotes, backslashes, case and non-ASCII letters the two
// dialects must read alike.
inline const char* const kStoreStatements[] = {
    "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='web01' AND (PRODUCT = 'NT' OR PRODUCT = "
    "'UX' OR PRODUCT = 'LZ')",
    "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
    "NODE='web01:DB'",
    "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
    "NODE='o''brien:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web01</NM>*' AND (PRODUCT = 'NT' "
    "OR PRODUCT = 'UX' OR PRODUCT = 'LZ')",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web01</NM>*' AND PRODUCT = 'DB'",
    "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web02</NM>*' "
    "AND PRODUCT = 'DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='web01'",
    "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='web01:DB'",
    "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='web01'",
    "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'web01:DB' "
    "AND NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
    "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = "
    "'o''brien:DB' AND NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
    "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'café:DB' "
    "AND NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='nobody'",
    "SELECT * FROM Z3SRV.INODESTS",
    "SELECT * FROM QXR.QXRDPLY",
    // LIKE patterns.
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'web*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'WEB01*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'Web01:Mq'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '%:db'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'web0_'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a_c:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a*c:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '50%*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '*%off*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '*''*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'back\\slash*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'back\\_lash*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '*\\*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE 'C:\\dir\\*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'caf_:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'CAF_:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'café*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'CAFÉ*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '__:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '日*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'tab_x*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE 'line_break*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE ''",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '_'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE NOT LIKE '*:DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE RESERVED LIKE '*'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<nm>WEB01</nm>*'",
    "select node from z3srv.inodests where hostaddr like '*<NM>web0_</NM>*' and product = 'DB'",
    "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE '*:*' ORDER BY NODE",
    "SELECT NODE, PRODUCT FROM Z3SRV.INODESTS ORDER BY PRODUCT DESC, NODE",
    "SELECT i.NODE, d.GTRANSID FROM Z3SRV.INODESTS i, QXR.QXRDPLY d WHERE i.NODE = d.TARGETMSN "
    "AND d.CONTEXT LIKE '*PORT*'",
};

// The columns and rows as text; `sorted` puts the rows in order first, for
// statements without ORDER BY, whose order no store promises.
inline std::string ShowResult(const Result& r, bool sorted = false) {
  // A fault ends the rendering here, so columns and rows are not looked at. Only the reason is
  // shown, not the kind of fault: two faults with the same reason give equal text. No newline is
  // added, while a good result has at least the one after its header.
  if (!r.ok()) return "fault: " + r.reason;
  // The header goes straight into the returned text and the rows are gathered apart, so sorting
  // cannot move the column names in among them.
  std::string s;
  // Each name is followed by a bar, the last one too: NODE and PRODUCT give NODE|PRODUCT|. Names
  // go in as they stand, so a difference in case alone makes the text differ.
  for (const std::string& c : r.columns) s += c + "|";
  // Written even when there are no rows, so an empty answer still shows its column names and
  // cannot pass for an empty string.
  s += "\n";
  std::vector<std::string> lines;
  for (const Row& row : r.rows) {
    std::string line;
    // NULL is written bare and a text in quotes, which keeps NULL, an empty text and the text NULL
    // apart: the values 04, empty and NULL give '04'|''|NULL|. The value is tested before it is
    // read, since a nullopt must not be dereferenced. The parentheses make the bar follow either
    // outcome. Quotes and bars inside a value are not escaped (o'brien:DB becomes 'o'brien:DB'|),
    // so the text serves for comparing and showing, not for reading back into cells.
    for (const Value& v : row) line += (v ? "'" + *v + "'" : "NULL") + "|";
    // One element per row, whatever it holds: a value with a line break in it spreads over two
    // lines of text but still moves as one when the rows are sorted.
    lines.push_back(line + "\n");
  }
  // Compares the whole rendered row byte by byte, without a locale, so the order does not depend
  // on where the rows came from. The closing quote takes part: web01, web010:DB and web01:DB sort
  // in that order, because a quote is below 0 and 0 is below a colon. Equal rows all stay, so a
  // row answered twice still shows. When not sorted, the order of the rows is part of what a
  // comparison checks, as a statement with ORDER BY needs.
  if (sorted) std::sort(lines.begin(), lines.end());
  // The rows bring their own newlines, so nothing is put between them; one row web01:DB under NODE
  // ends as the line NODE| and then the line 'web01:DB'|.
  for (const std::string& line : lines) s += line;
  return s;
}

}  // namespace Testing
}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_STORE_CASES_H_

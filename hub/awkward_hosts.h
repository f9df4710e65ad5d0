// Copyright the qxr authors.
// For the tests of the host-name index in both stores: node-status rows with
// awkward addresses (tags in every case, several tags, none, unclosed or
// nested ones, NULL, a number, bytes outside ASCII and outside UTF-8), and
// every form of host look-up the command sends for awkward names.
#ifndef QXR_HUB_AWKWARD_HOSTS_H_
#define QXR_HUB_AWKWARD_HOSTS_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace QXR {
namespace Hub {
namespace Awkward {

// splitmix64: the same rows for the same seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::size_t Below(std::size_t n) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>((z ^ (z >> 31)) % n);
  }
  template <typename T>
  const T& Of(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// Names of every kind: cases, wildcards, tags, bytes outside ASCII, and
// (unless `utf8`) outside UTF-8.
inline std::vector<std::string> Names(bool utf8) {
  std::vector<std::string> names = {
      "web01", "WEB01", "wEb01",   "web010", "web0",   "host1",     "db_1",
      "db%1",  "db*1",  "a<b",     "x>y",    "a/b",    "h\xC3\xA9", "H\xC3\x89",
      "",      "o'n",   "x</NM>y", "x<NM>y", " web01", "web01 ",    "a\\b"};
  if (!utf8) names.insert(names.end(), {"h\x80x", "\xFFz"});
  return names;
}

inline std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

}  // namespace Awkward

// INSERT statements for `count` node-status rows, with repeated node names
// so that the order among equal rows counts. `utf8`: only valid UTF-8 (as
// PostgreSQL takes it).
inline std::string AwkwardHostRows(std::uint64_t seed, bool utf8 = false, int count = 600) {
  Awkward::Random random(seed);
  const std::vector<std::string> names = Awkward::Names(utf8);
  const std::vector<std::string> opens = {"<NM>", "<nm>", "<Nm>", "<nM>"};
  const std::vector<std::string> closes = {"</NM>", "</nm>", "</Nm>"};
  std::vector<std::string> prefixes = {"ip.pipe:#10.0.0.1[1918]", "", "x<", ">", "\xC3\xA9"};
  const std::string odd = utf8 ? "\xE2\x82\xAC" : "\xFF";
  if (!utf8) prefixes.insert(prefixes.end(), {"\xC3", "\xE2\x82"});
  const std::vector<std::string> products = {"UX", "NT", "LZ", "DB", "MQ", "ux"};
  std::string sql;
  for (int i = 0; i < count; ++i) {
    const std::string& name = random.Of(names);
    const std::string& open = random.Of(opens);
    const std::string& close = random.Of(closes);
    const std::string& prefix = random.Of(prefixes);
    std::string address;
    switch (random.Below(10)) {
      case 0:
      case 1:
      case 2:
        address = Awkward::Quoted(prefix + open + name + close);
        break;
      case 3:  // two tags
        address = Awkward::Quoted(prefix + open + random.Of(names) + close + random.Of(opens) +
                                  name + random.Of(closes));
        break;
      case 4:  // none
        address = Awkward::Quoted(prefix);
        break;
      case 5:  // never closed
        address = Awkward::Quoted(prefix + open + name);
        break;
      case 6:  // a closing tag first
        address = Awkward::Quoted(close + "x" + open + name + close + odd);
        break;
      case 7:  // nested
        address = Awkward::Quoted(open + open + name + close + close);
        break;
      case 8:
        address = random.Below(2) == 0 ? "NULL" : "1234";
        break;
      default:  // a second closing tag behind
        address = Awkward::Quoted(open + name + close + prefix + close);
        break;
    }
    sql += "INSERT INTO INODESTS VALUES (" + Awkward::Quoted("n" + std::to_string(i % 97)) +
           ", 'hub', " + Awkward::Quoted(random.Of(products)) + ", " + address + ", " +
           Awkward::Quoted(random.Below(2) == 0 ? "Y" : "N") + ", '06.30', '');\n";
  }
  return sql;
}

// Every form of host look-up the command sends, for every name and some
// that no row holds, the tags and wildcards written in several ways.
inline std::vector<std::string> HostLookUps(bool utf8 = false) {
  std::vector<std::string> statements;
  std::vector<std::string> names = Awkward::Names(utf8);
  names.insert(names.end(), {"nohost", "web", "WEB01X"});
  for (const std::string& name : names) {
    for (const std::string& pattern :
         {"*<NM>" + name + "</NM>*", "%<nm>" + name + "</nm>%", "*<Nm>" + name + "</NM>%"}) {
      const std::string like = "HOSTADDR LIKE " + Awkward::Quoted(pattern);
      statements.push_back("SELECT NODE FROM Z3SRV.INODESTS WHERE " + like + " AND PRODUCT = 'DB'");
      statements.push_back("SELECT NODE FROM Z3SRV.INODESTS WHERE " + like);
      statements.push_back("SELECT NODE FROM Z3SRV.INODESTS WHERE " + like +
                           " AND (PRODUCT = 'NT' OR PRODUCT = 'UX' OR PRODUCT = 'LZ')");
      statements.push_back("SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE " + like +
                           " AND PRODUCT = 'UX'");
    }
  }
  return statements;
}

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_AWKWARD_HOSTS_H_

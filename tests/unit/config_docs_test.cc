// The keys the reader's tables know and the keys docs/configuration.md
// describes are the same: a key added to a table without its row in the
// documentation (from which the manual page is made), or documented but
// never read, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/reading.h"

namespace tarvex::testing {
namespace {

using Names = std::set<std::string, std::less<>>;

// The first words of the backquoted texts in the first cell of every row of
// the tables, under the heading, whose first column is headed `column`.
Names documented(const std::string& heading, std::string_view column) {
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/docs/configuration.md");
  EXPECT_TRUE(in) << "docs/configuration.md";
  Names names;
  bool in_section = false, in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_section = line == heading;
    if (!in_section) continue;
    if (line.empty() || line[0] != '|') {
      in_table = false;
      continue;
    }
    // The first cell ends at the first "|" that is not written "\|".
    size_t end = 1;
    while (end < line.size() && (line[end] != '|' || line[end - 1] == '\\')) ++end;
    const std::string_view first = std::string_view(line).substr(1, end - 1);
    if (first.find_first_not_of(' ') != std::string_view::npos &&
        first.substr(first.find_first_not_of(' ')).rfind(column, 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    for (size_t open = first.find('`'); open != std::string_view::npos;) {
      const size_t close = first.find('`', open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view code = first.substr(open + 1, close - open - 1);
      names.emplace(code.substr(0, code.find(' ')));
      open = first.find('`', close + 1);
    }
  }
  return names;
}

Names of(const std::vector<std::string_view>& keys) { return Names(keys.begin(), keys.end()); }

TEST(ConfigDocs, EveryKeyOfATableIsDocumentedAndNoOther) {
  const struct {
    const char* heading;
    const char* column;
    std::vector<std::string_view> keys;
  } sections[] = {
      {"## Global (and Control)", "Key", global_keys()},
      {"## User", "Key", user_keys()},
      {"## TcpMap and UdpMap", "Key", mapper_keys()},
      {"## TcpMap and UdpMap", "Clause", dest_clauses()},
  };
  for (const auto& s : sections) {
    SCOPED_TRACE(std::string(s.heading) + ", column " + s.column);
    const Names docs = documented(s.heading, s.column), table = of(s.keys);
    EXPECT_FALSE(table.empty());
    for (const std::string& key : table)
      EXPECT_TRUE(docs.count(key)) << key << " is not documented";
    for (const std::string& key : docs) EXPECT_TRUE(table.count(key)) << key << " is in no table";
  }
}

}  // namespace
}  // namespace tarvex::testing

// The command catalogue against what it describes: docs/protocol.md's table of request codes (the
// same codes, and each cell what the catalogue says) and the Lua module (each Lua name an entry).

#include "qvam/catalogue.h"

#include "SLB3/lua.h"

extern "C" int luaopen_qvsp(lua_State* L);

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Cells = std::vector<std::string>;

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// "| a | b |" as {"a", "b"}.
Cells cells(const std::string& line) {
  Cells out;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  return out;
}

struct Table {
  std::map<std::string, size_t> column;  // header text -> index
  std::vector<Cells> rows;
};

// The first table of `path` whose header begins with "| Code |".
Table code_table(const std::string& path) {
  std::ifstream in(path);
  Table table;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      if (line.rfind("| Code |", 0) != 0) continue;
      const Cells header = cells(line);
      for (size_t i = 0; i < header.size(); ++i) table.column[header[i]] = i;
      inside = true;
      std::getline(in, line);  // the |---| line
      continue;
    }
    if (line.empty() || line[0] != '|') break;
    table.rows.push_back(cells(line));
  }
  return table;
}

std::string protocol_md() {
  const std::string here = __FILE__;  // .../tests/unit/catalogue_test.cpp
  return here.substr(0, here.rfind("/tests/")) + "/docs/protocol.md";
}

// "a, b" as "`a`, `b`".
std::string quoted_list(const std::string& list) {
  std::string out;
  size_t start = 0;
  for (size_t comma = list.find(", ");; comma = list.find(", ", start)) {
    if (!out.empty()) out += ", ";
    out += "`" + list.substr(start, comma - start) + "`";
    if (comma == std::string::npos) return out;
    start = comma + 2;
  }
}

std::string target(qvam::Target target) {
  switch (target) {
    case qvam::Target::uuid:
      return "uuid";
    case qvam::Target::uuid_default:
      return "uuid, default \"0000-0000-0000\"";
    case qvam::Target::global:
      return "global";
  }
  return "?";
}

std::string guard(const qvam::CommandInfo& row) {
  switch (row.guard) {
    case qvam::Guard::none:
      return "no";
    case qvam::Guard::probe:
      return "no (probe first)";
    case qvam::Guard::guarded:
      return std::string("yes (") + row.skip + ")";
    case qvam::Guard::own:
      return std::string("own (") + row.skip + ")";
  }
  return "?";
}

TEST(Catalogue, ProtocolTableHoldsEveryCodeAsTheCatalogueDescribesIt) {
  const Table table = code_table(protocol_md());
  ASSERT_FALSE(table.rows.empty()) << protocol_md() << " has no table of request codes";
  for (const char* name : {"Code", "Name", "Function", "Lua", "Target", "Guard (skip)", "Lock",
                           "Request body", "Reply body"}) {
    ASSERT_EQ(table.column.count(name), 1u) << "no column " << name;
  }
  auto cell = [&](const Cells& row, const char* name) { return row.at(table.column.at(name)); };

  std::vector<std::string> documented, catalogued;
  for (const Cells& row : table.rows) documented.push_back(cell(row, "Code"));
  for (const qvam::CommandInfo& row : qvam::kCatalogue) {
    catalogued.push_back(std::to_string(row.code));
  }
  ASSERT_EQ(documented, catalogued);

  for (size_t i = 0; i < table.rows.size(); ++i) {
    const Cells& doc = table.rows[i];
    const qvam::CommandInfo& row = qvam::kCatalogue[i];
    SCOPED_TRACE("code " + std::to_string(row.code));
    EXPECT_EQ(cell(doc, "Name"), row.name ? row.name : "(no name)");
    EXPECT_EQ(cell(doc, "Function"), quoted_list(row.functions));
    EXPECT_EQ(cell(doc, "Lua"), row.lua ? std::string("`") + row.lua + "`" : "-");
    EXPECT_EQ(cell(doc, "Target"), target(row.target));
    EXPECT_EQ(cell(doc, "Guard (skip)"), guard(row));
    EXPECT_EQ(cell(doc, "Lock"), row.locked ? "yes" : "-");
    EXPECT_EQ(cell(doc, "Request body"), row.request);
    EXPECT_EQ(cell(doc, "Reply body"), row.reply);
  }
}

TEST(Catalogue, EveryLuaNameIsAnEntryOfTheModule) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_qvsp);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  lua_setglobal(L, "qvam");
  for (const qvam::CommandInfo& row : qvam::kCatalogue) {
    if (row.lua == nullptr) continue;
    const std::string chunk = std::string("return type(qvam.") + row.lua + ")";
    ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK) << row.lua;
    EXPECT_STREQ(lua_tostring(L, -1), "function") << "code " << row.code << ": qvam." << row.lua;
    lua_pop(L, 1);
  }
  lua_close(L);
}

}  // namespace

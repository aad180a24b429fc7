// tavrel-setup with the user and info databases on a PostgreSQL server: a
// bad or unreachable address is refused before anything changes, a rerun
// keeps the rows, and the tables have the columns of the SQLite files in the
// same order (COMM reads rows by position).
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "setup/postgres.h"
#include "support/comm_server.h"
#include "support/pg_database.h"
#include "support/test_installation.h"

using namespace testsupport;

namespace {

int RunSetup(const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv = {std::string(TAVREL_BIN_DIR) + "/tavrel-setup"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, output);
}

std::vector<std::string> SqliteColumns(const std::string& path, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : SqliteRows(path, "select name from pragma_table_info('" + table + "')")) names.push_back(row[0]);
  return names;
}

}  // namespace

TEST(SetupUserDb, AddressesAreReadWithTheirParts) {
  setup::PgTarget t;
  std::string why;
  ASSERT_TRUE(setup::ParsePgUrl("postgresql://comm:p%40ss%3Aw@[::1]:6543/web%20users", t, why)) << why;
  EXPECT_EQ(std::tie(t.user, t.password, t.host, t.port, t.database),
            std::make_tuple("comm", "p@ss:w", "::1", 6543, "web users"));
  ASSERT_TRUE(setup::ParsePgUrl("postgres://u:@db.example:5433/x", t, why)) << why;
  EXPECT_TRUE(t.password.empty() && t.port == 5433) << t.password << " " << t.port;
}

TEST(SetupUserDb, BadOrUnreachableAddressIsRefusedAndTheInstallationStays) {
  CommServer sqlite(ServerOptions{.users = {{"keep", "me"}}, .userDb = "sqlite"});
  ASSERT_TRUE(sqlite.provisioned()) << sqlite.error();
  std::string odbcIni = sqlite.dir() + "/odbc/odbc.ini";
  std::string before = ReadFile(odbcIni);
  std::string config = sqlite.ReadConfig();

  const std::string unreachable = "postgresql://u:p@127.0.0.1:" + std::to_string(FreePort()) + "/db";
  for (const std::string& bad :
       {std::string("mysql://u:p@h:1/db"), std::string("postgresql://u@127.0.0.1:5432/db"),
        std::string("postgresql://u:p@127.0.0.1:99999/db"), std::string("postgresql://u:p@127.0.0.1:5432/"),
        std::string("postgresql://u:p%0A@127.0.0.1:5432/db"), unreachable}) {
    std::string output;
    EXPECT_EQ(RunSetup({"--port", "1", "--user", "new:pw", "--user-db", bad, sqlite.dir()}, output), 1) << bad;
    EXPECT_NE(output.find("tavrel-setup: "), std::string::npos) << output;
    EXPECT_EQ(ReadFile(odbcIni), before) << bad;
    EXPECT_EQ(sqlite.ReadConfig(), config) << bad;
  }
  EXPECT_TRUE(sqlite.UserRow("keep").has_value());
  EXPECT_FALSE(sqlite.UserRow("new").has_value());
}

TEST(SetupUserDb, RerunKeepsRowsAndTablesMatchTheFiles) {
  std::string why;
  if (TestServerUrl(why).empty()) GTEST_SKIP() << why;
  std::string url = CreateServerDatabase(why);
  ASSERT_FALSE(url.empty()) << why;
  CommServer server(ServerOptions{.users = {{"ann", "one"}}, .userDb = url});
  ASSERT_TRUE(server.provisioned()) << server.error();
  ASSERT_TRUE(server.Exec("insert into linkinfo (link_type, link_name1) values (1, 65)"));
  EXPECT_EQ(ReadFile(server.dir() + "/odbc/odbc.ini").find("WebUser.db"), std::string::npos);

  // Again with a new password and another user, then a plain refresh.
  std::string output;
  ASSERT_EQ(RunSetup({"--user-db", url, "--user", "ann:two", "--user", "ben:pw", server.dir()}, output), 0) << output;
  ASSERT_EQ(RunSetup({server.dir()}, output), 0) << output;
  EXPECT_NE(output.find("user and info database postgresql://"), std::string::npos) << output;
  EXPECT_EQ(server.Query("select * from userinfo").size(), 2u);
  EXPECT_EQ((*server.UserRow("ann"))["user_pwd"], "two");
  EXPECT_EQ(server.Query("select * from linkinfo").size(), 1u);
  std::vector<std::map<std::string, std::string>> rows;
  ASSERT_TRUE(ServerQuery(url, "select count(*) as n from TableVersion", rows, why)) << why;
  EXPECT_NE(rows.at(0)["n"], "0");

  CommServer files(ServerOptions{.userDb = "sqlite"});
  ASSERT_TRUE(files.provisioned()) << files.error();
  for (const char* table : {"userinfo", "linkinfo", "user_instance"}) {
    std::vector<std::string> columns;
    ASSERT_TRUE(ServerQuery(url, std::string("select * from ") + table, rows, why, &columns)) << why;
    EXPECT_EQ(columns, SqliteColumns(files.dir() + "/data/WebUser.db", table)) << table;
  }
  for (const char* table : {"TableVersion", "Tablestrt", "TableLine", "dbinfo"}) {
    std::vector<std::string> columns;
    ASSERT_TRUE(ServerQuery(url, std::string("select * from ") + table + " limit 1", rows, why, &columns)) << why;
    EXPECT_EQ(columns, SqliteColumns(files.dir() + "/data/WebInfo.db", table)) << table;
  }
  server.Stop();
  DropServerDatabase(url);
}

#pragma once
// Provisioning of an installation directory: the web front end's
// configuration, COMM's working directory, the user and info databases and
// the ODBC files that make them reachable by data source name. Needs no root
// and writes nothing outside the directory. Running it again refreshes the
// files and keeps the databases with their rows.
//
//   DIR/web/info/tavrel.conf   "TAVREL_PORT:<port>", "INFO_LEVEL:<digit>"
//   DIR/comm/, DIR/comm/DB_WEB/
//   DIR/comm/DB_WEB/WebInit.mdb  the template: every PGC table of the data
//                              set, dbinfo (rebuilt on every run, WAL)
//   DIR/data/WebUser.db        userinfo, linkinfo (WAL)
//   DIR/data/WebInfo.db        TableVersion, Tablestrt, TableLine (rows of the
//                              data set, replaced on every run), dbinfo (WAL)
//   DIR/odbc/odbcinst.ini      driver "SQLite3", Threading = 2
//   DIR/odbc/odbc.ini          data sources WebUser, WebInfo; other sections kept
//   DIR/odbc/user.ini          empty, so that no ~/.odbc.ini shadows them
//   DIR/env                    WEB_PATH, ODBCSYSINI, ODBCINI as KEY=VALUE lines, and
//                              TAVREL_KEEP_LOGS_MB when the log files are limited
//   DIR/comm/tavrel.allow      the web peers COMM accepts, one ADDR[/BITS] a
//                              line (loopback only unless --allow says more);
//                              kept apart from tavrel.conf, whose lines the web
//                              front end reads by position
//
// With a PostgreSQL user database, WebUser and WebInfo name that server
// (odbcinst.ini gains the driver "PostgreSQL", odbc.ini is readable by its
// owner only, for the password), its tables are made and filled there, and
// DIR/data holds no databases.
//
// Info database columns, in order (COMM addresses them by position):
//   TableVersion: tv_no, db_version, t_name, t_date, remark, key_low, key_high, reserve
//   Tablestrt:    pgcno, row_length, pgc_name, key_columns, remark, system_mask,
//                 country_mask, version_range, field1..field40
//   TableLine:    pgc_no, line_count, line_name, value1..value33
//   dbinfo:       db_version, country_id, country_name, system_id, system_name,
//                 version_text, info1..info6
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

constexpr std::size_t kMaxUserIdLength = 16;
constexpr std::size_t kMaxPasswordLength = 16;
constexpr int kDefaultPort = 6000;
constexpr int kDefaultInfoLevel = 2;
constexpr int kMaxKeepLogsMb = 1000000;
// The env file's variable that limits COMM's log files, in megabytes. It
// lives there rather than in tavrel.conf, whose lines COMM and the web front
// end take by position and rewrite.
constexpr const char* kKeepLogsVariable = "TAVREL_KEEP_LOGS_MB";

struct SetupOptions {
  std::string dir;  // made absolute before use
  // Unset (0 and -1): an existing installation keeps its values, a new one
  // gets kDefaultPort and kDefaultInfoLevel.
  int port = 0;
  int infoLevel = -1;
  // Megabytes of log files COMM keeps; 0 keeps every file, -1 leaves an
  // existing installation's choice as it is (a new one keeps every file).
  int keepLogsMb = -1;
  std::vector<std::pair<std::string, std::string>> users;  // id, password
  // postgresql://USER:PASSWORD@HOST:PORT/DBNAME: WebUser and WebInfo on that
  // server instead of DIR/data. Empty: as the installation has it (SQLite
  // for a new one; a refresh keeps an installation on its server).
  std::string userDb;
  // The web peers COMM accepts (ADDR or ADDR/BITS). Empty: an existing
  // installation keeps its list, a new one accepts loopback peers only.
  std::vector<std::string> allow;
};

// 1 on success; otherwise 0 with a one-line reason in `error`.
int ProvisionInstallation(const SetupOptions& options, std::string& error);

// The SQLite ODBC driver library of this machine, or "" when none is found.
std::string FindSqliteOdbcDriver();
// The ODBC driver library `file` in the usual driver directories; "" when absent.
std::string FindOdbcDriverLibrary(const std::string& file);

// Paths of an installation, for the tool's report and for tests.
struct InstallationPaths {
  std::string dir, webDir, config, commDir, dbWebDir, templateDb, dataDir, userDb, infoDb, odbcDir, odbcinst, odbcIni, userIni,
      envFile, allowList;
};
InstallationPaths PathsOf(const std::string& absoluteDir);
// The value of `name` in a KEY=VALUE file such as DIR/env, "" when it has none.
std::string EnvValue(const std::string& path, const std::string& name);

#pragma once
// The user and info databases on a PostgreSQL server, reached through the
// PostgreSQL ODBC driver (psqlODBC): the address given to tavrel-setup, the
// driver, the data source lines and the tables made there. Tables are created
// with unquoted names, which the server folds to lower case; COMM names them
// unquoted as well, so "TableVersion" and "tableversion" are one table.
#include <string>
#include <utility>
#include <vector>

#include "setup/dataset.h"

namespace setup {

struct PgTarget {
  std::string user, password, host, database;
  int port = 5432;
};

// postgresql://USER:PASSWORD@HOST:PORT/DBNAME (also postgres://; the port
// may be left out; %XX escapes are decoded; an IPv6 host goes in brackets).
// False with the reason in `error`.
bool ParsePgUrl(const std::string& url, PgTarget& out, std::string& error);

// The psqlODBC driver library of this machine (the ANSI one: COMM talks in
// narrow strings), or "" when it is not installed.
std::string FindPsqlOdbcDriver();

// The odbcinst.ini section name the installation gives the driver.
constexpr const char* kPgDriverSection = "PostgreSQL";

// The lines of a data source section on the server.
std::vector<std::string> PgDsnLines(const std::string& name, const PgTarget& target);
// The server a data source section (its lines, header included) names, when
// it names the PostgreSQL driver; false otherwise.
bool PgTargetOfDsn(const std::vector<std::string>& lines, PgTarget& out);

// Creates the user and info tables on the server when missing, upserts the
// users and replaces the info rows. 1; 0 with the reason in `error`.
int PreparePgDatabases(const PgTarget& target, const std::string& driver,
                       const std::vector<std::pair<std::string, std::string>>& users, const Dataset& dataset,
                       std::string& error);

// A connection string for SQLDriverConnect naming the driver by its path.
std::string PgConnectionString(const PgTarget& target, const std::string& driver);

}  // namespace setup

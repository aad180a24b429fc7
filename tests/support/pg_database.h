#pragma once
// The PostgreSQL server of the tests: TAVREL_TEST_PG names it
// (postgresql://USER:PASSWORD@HOST:PORT, no database; scripts/postgres.sh
// starts a throwaway one). Every installation on it gets a database of its
// own, made here and dropped when done.
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// True when the integration tests run with their user database on the
// server (TAVREL_TEST_USER_DB=postgresql).
bool UserDbOnServer();
// The server's address, or "" with the reason in `why`.
std::string TestServerUrl(std::string& why);
// A fresh, empty database on the server: its postgresql:// address, or ""
// with the reason in `why`.
std::string CreateServerDatabase(std::string& why);
void DropServerDatabase(const std::string& url);

// Runs `sql` on the database of `url` through the PostgreSQL ODBC driver;
// rows as column name -> text. Statements that return no rows give none.
// False (with `why`) when the statement failed. `columns`, when given,
// receives the result's column names in order.
bool ServerQuery(const std::string& url, const std::string& sql, std::vector<std::map<std::string, std::string>>& rows,
                 std::string& why, std::vector<std::string>* columns = nullptr);

}  // namespace testsupport

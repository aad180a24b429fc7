#include "setup/postgres.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "db/driver_connection.h"
#include "setup/databases.h"
#include "setup/installation.h"
#include "setup/sql_target.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriverFile = "psqlodbca.so";

bool Refuse(std::string& error, const std::string& why) {
  error = why;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX decoded; false on a broken escape or a control character, which no
// line of odbc.ini could hold.
bool Decode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    out += c;
  }
  return true;
}

// A value in a connection string: as it is, or braced (a closing brace
// doubled) when it holds a separator.
std::string Braced(const std::string& value) {
  if (value.find_first_of(";{}") == std::string::npos && value.find_first_of(" ") != 0) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  std::size_t last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// tavrel-setup's statements on the server, through the db layer's
// connection by connection string.
class OdbcTarget : public SqlTarget {
 public:
  explicit OdbcTarget(const std::string& connection) : connection_(connection) {}
  bool ok() const { return connection_.ok(); }
  const std::string& error() const override { return connection_.error(); }
  void SetError(const std::string& error) override { connection_.SetError(error); }
  bool Exec(const std::string& sql) override { return connection_.Exec(sql); }
  int Run(const std::string& sql, const std::vector<std::string>& values) override {
    return connection_.Run(sql, values);
  }

 private:
  db::DriverConnection connection_;
};

}  // namespace

bool ParsePgUrl(const std::string& url, PgTarget& out, std::string& error) {
  std::string rest;
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    if (url.rfind(scheme, 0) == 0) rest = url.substr(std::string(scheme).size());
  }
  const std::string form = " (postgresql://USER:PASSWORD@HOST:PORT/DBNAME)";
  if (rest.empty()) return Refuse(error, "user database must be a postgresql:// address" + form);
  std::size_t at = rest.rfind('@');
  std::size_t slash = rest.find('/', at == std::string::npos ? 0 : at);
  if (at == std::string::npos || slash == std::string::npos) return Refuse(error, "incomplete address" + form);
  std::string credentials = rest.substr(0, at);
  std::string hostPort = rest.substr(at + 1, slash - at - 1);
  std::string database = rest.substr(slash + 1);
  std::size_t colon = credentials.find(':');
  PgTarget target;
  if (colon == std::string::npos || !Decode(credentials.substr(0, colon), target.user) ||
      !Decode(credentials.substr(colon + 1), target.password) || target.user.empty()) {
    return Refuse(error, "the address needs USER:PASSWORD" + form);
  }
  std::string port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string::npos) return Refuse(error, "unclosed [ in the host" + form);
    target.host = hostPort.substr(1, close - 1);
    std::string after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Refuse(error, "bad host" + form);
    if (!after.empty()) port = after.substr(1);
  } else {
    std::size_t portColon = hostPort.rfind(':');
    target.host = hostPort.substr(0, portColon);
    if (portColon != std::string::npos) port = hostPort.substr(portColon + 1);
  }
  if (target.host.empty() || target.host.find_first_of(" \t;{}") != std::string::npos) {
    return Refuse(error, "the address needs a host" + form);
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
      return Refuse(error, "bad port in the address: " + port);
    }
    target.port = std::atoi(port.c_str());
  }
  if (!Decode(database, target.database) || target.database.empty() || target.database.find('?') != std::string::npos) {
    return Refuse(error, "the address needs a database name" + form);
  }
  out = target;
  return true;
}

std::string FindPsqlOdbcDriver() { return FindOdbcDriverLibrary(kDriverFile); }

std::vector<std::string> PgDsnLines(const std::string& name, const PgTarget& target) {
  // Text columns come back as plain varchar; no cursor emulation, so a
  // statement's whole result arrives with it.
  return {"[" + name + "]",
          std::string("Driver=") + kPgDriverSection,
          "Servername=" + target.host,
          "Port=" + std::to_string(target.port),
          "Database=" + target.database,
          "Username=" + target.user,
          "Password=" + target.password,
          "UseDeclareFetch=0",
          "TextAsLongVarchar=0",
          "UseServerSidePrepare=1",
          ""};
}

bool PgTargetOfDsn(const std::vector<std::string>& lines, PgTarget& out) {
  PgTarget target;
  bool pg = false;
  for (const std::string& line : lines) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trimmed(line.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = Trimmed(line.substr(eq + 1));
    if (key == "driver") pg = value == kPgDriverSection;
    if (key == "servername") target.host = value;
    if (key == "port") target.port = std::atoi(value.c_str());
    if (key == "database") target.database = value;
    if (key == "username") target.user = value;
    if (key == "password") target.password = value;
  }
  if (!pg || target.host.empty() || target.database.empty()) return false;
  out = target;
  return true;
}

std::string PgConnectionString(const PgTarget& target, const std::string& driver) {
  return "Driver=" + Braced(driver) + ";Servername=" + Braced(target.host) + ";Port=" + std::to_string(target.port) +
         ";Database=" + Braced(target.database) + ";Username=" + Braced(target.user) +
         ";Password=" + Braced(target.password) + ";UseDeclareFetch=0;";
}

int PreparePgDatabases(const PgTarget& target, const std::string& driver,
                       const std::vector<std::pair<std::string, std::string>>& users, const Dataset& dataset,
                       std::string& error) {
  std::string where = "postgresql://" + target.host + ":" + std::to_string(target.port) + "/" + target.database;
  OdbcTarget server(PgConnectionString(target, driver));
  if (!server.ok()) {
    error = where + ": " + server.error();
    return 0;
  }
  if (!PrepareUserTables(server, users, where, error)) return 0;
  return PrepareInfoTables(server, dataset, where, error);
}

}  // namespace setup

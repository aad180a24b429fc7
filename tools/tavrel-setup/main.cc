// tavrel-setup: provisions (or refreshes) an installation directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/installation.h"
#include "setup/status_config.h"

namespace {

constexpr const char* kUsage =
    "Usage: tavrel-setup [--port N] [--info-level D] [--user ID:PASSWORD]... [--keep-logs MB] [--status-port N]\n"
    "                    [--user-db postgresql://USER:PASSWORD@HOST:PORT/DBNAME]\n"
    "                    [--allow ADDR[/BITS]]... DIR\n";

constexpr const char* kHelp = R"(
Makes (or refreshes) a complete installation of tavrel-comm in DIR: the
configuration file DIR/web/info/tavrel.conf, COMM's working directory
DIR/comm with the template database, the user and info databases in
DIR/data, the ODBC files in DIR/odbc and the environment file DIR/env. It
needs no root and writes nothing outside DIR. Run again on an existing
installation it keeps the accounts, data and settings that are not given.

Start the server with:  cd DIR/comm && env $(cat DIR/env) tavrel-comm

Options:
  --port N             the TCP port COMM listens on (default 6000)
  --info-level D       the log's info level, one digit 0 to 9 (default 2)
  --user ID:PASSWORD   add or update a user account (repeatable)
  --keep-logs MB       let COMM remove its oldest CommLog files beyond MB
                       megabytes in all (0: keep every file, the default);
                       stored as TAVREL_KEEP_LOGS_MB in DIR/env
  --status-port N      COMM serves its status page, /metrics and
                       /status.json on 127.0.0.1:N (0 turns it off)
  --user-db URL        put the user and info databases on a PostgreSQL
                       server: postgresql://USER:PASSWORD@HOST:PORT/DBNAME
  --allow ADDR[/BITS]  a web peer or network COMM accepts (repeatable; IPv4 or
                       IPv6); others are closed unread. Without it a new
                       installation accepts loopback peers only and an
                       existing one keeps its list (DIR/comm/tavrel.allow)
  --help               print this text and exit
)";

int BadArguments(const std::string& why) {
  std::fprintf(stderr, "tavrel-setup: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParseNumber(const std::string& text, int low, int high, int& out) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int value = std::atoi(text.c_str());
  if (value < low || value > high) return false;
  out = value;
  return true;
}

bool Refuse(std::string& error, const std::string& why) {
  error = why;
  return false;
}

// The options' values, or the reason they are unusable.
bool ParseArguments(int argc, char** argv, SetupOptions& options, int& statusPort, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--status-port") {
      if (i + 1 >= argc) return Refuse(error, arg + " needs a value");
      if (!ParseNumber(argv[++i], 0, 65535, statusPort)) return Refuse(error, "bad status port: " + std::string(argv[i]));
      continue;
    }
    bool takesValue = arg == "--port" || arg == "--info-level" || arg == "--user" || arg == "--keep-logs" ||
                      arg == "--user-db" || arg == "--allow";
    if (takesValue && i + 1 >= argc) return Refuse(error, arg + " needs a value");
    if (arg == "--port") {
      if (!ParseNumber(argv[++i], 1, 65535, options.port)) return Refuse(error, "bad port: " + std::string(argv[i]));
    } else if (arg == "--info-level") {
      std::string level = argv[++i];
      if (level.size() != 1 || !ParseNumber(level, 0, 9, options.infoLevel)) {
        return Refuse(error, "info level must be one digit: " + level);
      }
    } else if (arg == "--keep-logs") {
      std::string megabytes = argv[++i];
      if (megabytes.size() > 7 || !ParseNumber(megabytes, 0, kMaxKeepLogsMb, options.keepLogsMb)) {
        return Refuse(error, "--keep-logs needs a number of megabytes 0 to " + std::to_string(kMaxKeepLogsMb) + ": " +
                                 megabytes);
      }
    } else if (arg == "--user") {
      std::string account = argv[++i];
      std::size_t colon = account.find(':');
      if (colon == std::string::npos) return Refuse(error, "user must be ID:PASSWORD: " + account);
      options.users.emplace_back(account.substr(0, colon), account.substr(colon + 1));
    } else if (arg == "--user-db") {
      options.userDb = argv[++i];
    } else if (arg == "--allow") {
      options.allow.emplace_back(argv[++i]);
    } else if (arg.starts_with("-")) {
      return Refuse(error, "unknown option " + arg);
    } else if (!options.dir.empty()) {
      return Refuse(error, "more than one directory given");
    } else {
      options.dir = arg;
    }
  }
  if (options.dir.empty()) return Refuse(error, "no directory given");
  return true;
}

// "postgresql://HOST:PORT/DBNAME" when WebUser is on a server (no password).
std::string UserDbServer(const InstallationPaths& p) {
  std::ifstream in(p.odbcIni);
  std::string line, host, port, database;
  bool inUser = false, pg = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inUser = line.rfind("[WebUser]", 0) == 0;
    if (!inUser) continue;
    if (line == "Driver=PostgreSQL") pg = true;
    if (line.rfind("Servername=", 0) == 0) host = line.substr(11);
    if (line.rfind("Port=", 0) == 0) port = line.substr(5);
    if (line.rfind("Database=", 0) == 0) database = line.substr(9);
  }
  return pg ? "postgresql://" + host + ":" + port + "/" + database : std::string();
}

void Report(const SetupOptions& options) {
  InstallationPaths p = PathsOf(std::filesystem::weakly_canonical(std::filesystem::absolute(options.dir)).string());
  std::printf("installation %s\n", p.dir.c_str());
  std::ifstream config(p.config);
  std::string port, level;
  std::getline(config, port);
  std::getline(config, level);
  std::printf("  %s (%s, %s)\n", p.config.c_str(), port.c_str(), level.c_str());
  std::printf("  %s/\n  %s/\n  %s\n", p.commDir.c_str(), p.dbWebDir.c_str(), p.templateDb.c_str());
  std::string server = UserDbServer(p);
  if (server.empty()) {
    std::printf("  %s\n  %s\n", p.userDb.c_str(), p.infoDb.c_str());
  } else {
    std::printf("  user and info database %s\n", server.c_str());
  }
  for (const auto& user : options.users) std::printf("    user %s\n", user.first.c_str());
  if (int statusPort = setup::ReadStatusPort(p.commDir)) std::printf("  status page http://127.0.0.1:%d/\n", statusPort);
  std::printf("  %s\n", p.allowList.c_str());
  std::printf("  %s\n  %s\n  %s\n  %s\n", p.odbcinst.c_str(), p.odbcIni.c_str(), p.userIni.c_str(), p.envFile.c_str());
  std::printf("start the server with: cd %s && env $(cat %s) tavrel-comm\n", p.commDir.c_str(), p.envFile.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  SetupOptions options;
  std::string error;
  int statusPort = -1;  // unset: an existing installation keeps its status port
  if (!ParseArguments(argc, argv, options, statusPort, error)) return BadArguments(error);
  if (ProvisionInstallation(options, error) != 1) {
    std::fprintf(stderr, "tavrel-setup: %s\n", error.c_str());
    return 1;
  }
  std::string commDir = PathsOf(std::filesystem::weakly_canonical(std::filesystem::absolute(options.dir)).string()).commDir;
  if (statusPort >= 0 && setup::WriteStatusPort(commDir, statusPort, error) != 1) {
    std::fprintf(stderr, "tavrel-setup: %s\n", error.c_str());
    return 1;
  }
  Report(options);
  return 0;
}

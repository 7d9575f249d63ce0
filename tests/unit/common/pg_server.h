#pragma once
// One PostgreSQL server per test program, started on first use by
// tests/system/pgserver.py (as an unprivileged account, on a free port) and
// stopped when the program ends: the script stops it when our end of its
// input closes, which also happens when this program crashes.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ls::storage::testing {

class PgTestServer {
 public:
  static PgTestServer& Get() {
    static PgTestServer server;
    return server;
  }

  // "host=... port=... dbname=NAME user=... password=..."
  std::string Conninfo(const std::string& dbname) const {
    std::string c = conninfo_;
    const std::string key = "dbname=postgres";
    c.replace(c.find(key), key.size(), "dbname=" + dbname);
    return c;
  }

  std::string CreateDatabase() {
    const std::string name = "ls_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count_);
    Admin("CREATE DATABASE " + name);
    return name;
  }
  void DropDatabase(const std::string& name) { Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }

  void Admin(const std::string& sql) {
    PGresult* r = PQexec(admin_, sql.c_str());
    const auto status = PQresultStatus(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(std::string(PQerrorMessage(admin_)) + " in " + sql);
    }
  }

 private:
  PgTestServer() {
    const char* script = std::getenv("LS_PG_SERVER_SCRIPT");
    if (!script) throw std::runtime_error("LS_PG_SERVER_SCRIPT is not set");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toScript_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[1024] = {};
    if (!f || !fgets(line, sizeof line, f)) throw std::runtime_error("the PostgreSQL server did not start");
    fclose(f);
    conninfo_ = line;
    while (!conninfo_.empty() && conninfo_.back() == '\n') conninfo_.pop_back();
    admin_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(admin_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(admin_));
  }
  ~PgTestServer() {
    PQfinish(admin_);
    close(toScript_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  pid_t pid_ = -1;
  int toScript_ = -1;
  std::string conninfo_;
  PGconn* admin_ = nullptr;
  int count_ = 0;
};

}  // namespace ls::storage::testing

#pragma once
// A fresh database for every test, plus a second, raw connection of the
// test's own to look at (or lock) what the store wrote. The backend is the
// SQLite file, or with LS_TEST_BACKEND=postgres a new database on a
// PostgreSQL server the test program starts for itself (pg_server.h).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.h"

// The PostgreSQL server the tests start is a Linux program; the Windows
// build's tests run over the SQLite file only.
#ifdef _WIN32
#define LS_TEST_HAS_POSTGRES 0
#else
#define LS_TEST_HAS_POSTGRES 1
#include <libpq-fe.h>

#include "pg_server.h"
#endif

namespace ls::storage::testing {

inline bool TestingPostgres() {
  const char* b = std::getenv("LS_TEST_BACKEND");
  return LS_TEST_HAS_POSTGRES && b && std::string(b) == "postgres";
}

inline std::filesystem::path MakeTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ls-storage-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

#if LS_TEST_HAS_POSTGRES
// Raw's connection to a PostgreSQL database.
class RawPg {
 public:
  explicit RawPg(const std::string& conninfo) : pg_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(pg_) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(pg_);
      PQfinish(pg_);
      throw std::runtime_error(message);
    }
  }
  ~RawPg() { PQfinish(pg_); }
  RawPg(const RawPg&) = delete;
  RawPg& operator=(const RawPg&) = delete;

  void Exec(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    const auto status = PQresultStatus(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(std::string(PQerrorMessage(pg_)) + " in " + sql);
    }
  }
  std::vector<std::string> Column(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      throw std::runtime_error(std::string(PQerrorMessage(pg_)) + " in " + sql);
    }
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r); ++i) {
      out.push_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* pg_;
};
#else
class RawPg {
 public:
  explicit RawPg(const std::string&) {
    throw std::runtime_error("these tests run over the SQLite file only");
  }
  void Exec(const std::string&) {}
  std::vector<std::string> Column(const std::string&) { return {}; }
};
#endif

// A raw connection of the test's own, without the store's collation: to the
// file, or (a connection string) to the PostgreSQL database.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (LooksLikeConninfo(path)) {
      pg_ = std::make_unique<RawPg>(path);
      return;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const std::string& sql) {
    if (pg_) return pg_->Exec(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + " in " + sql);
    }
  }
  // The first column of every row as text ("NULL" for null), with its
  // storage class prefixed when typed is set ("integer:40000").
  std::vector<std::string> Column(const std::string& sql, bool typed = false) {
    if (pg_) {
      if (typed) throw std::runtime_error("storage classes are SQLite's");
      return pg_->Column(sql);
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const int type = sqlite3_column_type(s, 0);
      std::string v = type == SQLITE_NULL
                          ? "NULL"
                          : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (typed) {
        const char* names[] = {"", "integer", "real", "text", "blob", "null"};
        v = std::string(names[type]) + ":" + v;
      }
      out.push_back(v);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string One(const std::string& sql, bool typed = false) {
    auto c = Column(sql, typed);
    if (c.size() != 1) throw std::runtime_error("expected one row from " + sql);
    return c[0];
  }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<RawPg> pg_;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
#if LS_TEST_HAS_POSTGRES
    if (TestingPostgres()) {
      database_ = PgTestServer::Get().CreateDatabase();
      path_ = PgTestServer::Get().Conninfo(database_);
      location_ = Location::Postgres(path_);
      store_.adc.Create(location_);
      return;
    }
#endif
    path_ = (dir_ / "LS.db").string();
    location_ = Location::Sqlite(path_);
    store_.adc.Create(location_);
  }
  void TearDown() override {
    store_.adc.Close();
    // Windows keeps the file open until the datasets' statements go with
    // the store, after TearDown; the folder is then left in the temp folder.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
#if LS_TEST_HAS_POSTGRES
    if (!database_.empty()) PgTestServer::Get().DropDatabase(database_);
#endif
  }

  // A fresh Store over the same database, as the server opens it.
  void Reopen() {
    store_.adc.Close();
    store_.adc.Open(location_);
  }

  bool Pg() const { return TestingPostgres(); }
  // The column that orders a table's rows as they were inserted.
  const char* RowidColumn() const { return Pg() ? "ls_rowid" : "rowid"; }

  int64_t AddUser(const std::string& name, int disabled = 0) {
    Dataset& u = store_.adsUSER;
    u.Close();
    u.BindInt(1, -1);
    u.Open();
    u.Insert();
    const int64_t id = store_.NextId(4);
    u.SetInt("USER_ID", id);
    u.SetText("USER_NAME", name);
    u.SetInt("USER_DISABLED", disabled);
    u.Post();
    u.Close();
    return id;
  }

  std::filesystem::path dir_;
  std::string path_;  // the file, or the connection string
  std::string database_;
  Location location_;
  Store store_;
};

}  // namespace ls::storage::testing

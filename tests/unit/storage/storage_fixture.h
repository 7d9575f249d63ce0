#pragma once
// A fresh database file in its own temporary folder for every test, plus a
// second, raw SQLite connection to look at (or lock) what the store wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/database.h"

namespace ls::storage::testing {

inline std::filesystem::path MakeTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ls-storage-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

// A raw connection of the test's own, without the store's collation.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const std::string& sql) {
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
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    path_ = (dir_ / "LS.db").string();
    store_.adc.Create(path_);
  }
  void TearDown() override {
    store_.adc.Close();
    std::filesystem::remove_all(dir_);
  }

  // A fresh Store over the same file, as the server opens it.
  void Reopen() {
    store_.adc.Close();
    store_.adc.Open(path_);
  }

  int64_t AddUser(const std::string& name, int disabled = 0) {
    Dataset& u = store_.adsUSER;
    u.Close();
    u.BindInt(1, -1);
    u.Open();
    u.Insert();
    const int32_t id = store_.NextId(4);
    u.SetInt("USER_ID", id);
    u.SetText("USER_NAME", name);
    u.SetInt("USER_DISABLED", disabled);
    u.Post();
    u.Close();
    return id;
  }

  std::filesystem::path dir_;
  std::string path_;
  Store store_;
};

}  // namespace ls::storage::testing

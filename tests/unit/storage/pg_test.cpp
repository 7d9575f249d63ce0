// What only the PostgreSQL backend has: its column types and indexes, row
// locks between servers, the unreachable server, reconnecting, init-db.
// These run in the LS_TEST_BACKEND=postgres pass; the placeholder
// translation runs in both.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <thread>

#include "licensing/get_license.h"
#include "storage/backend.h"
#include "storage/database.h"
#include "storage/digest.h"
#include "storage/pg_session.h"
#include "storage_fixture.h"
#include "base/error.h"

namespace ls::storage::testing {
namespace {

struct PlaceholderCase {
  std::string sql, translated;
  std::vector<std::string> names;
};

class PlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTest, NumbersAsSQLiteDoes) {
  std::vector<std::string> names;
  EXPECT_EQ(detail::TranslatePlaceholders(GetParam().sql, &names), GetParam().translated);
  EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Pg, PlaceholderTest,
    ::testing::Values(
        PlaceholderCase{"select * from T where A=:id", "select * from T where A=$1", {"id"}},
        PlaceholderCase{"delete from T where A=? and B=?", "delete from T where A=$1 and B=$2",
                        {"", ""}},
        PlaceholderCase{"where P=:PRODUCT_NAME and V>=:VALID_TO or P=:PRODUCT_NAME",
                        "where P=$1 and V>=$2 or P=$1", {"PRODUCT_NAME", "VALID_TO"}},
        // Quoted text is no placeholder; a cast is kept.
        PlaceholderCase{"where A=':x?' and B=\"?\" and C=:y::text", "where A=':x?' and B=\"?\" and C=$1::text",
                        {"y"}},
        PlaceholderCase{"select 1", "select 1", {}}));

TEST(PgConninfo, DescriptionLeavesOutThePassword) {
  EXPECT_EQ(detail::DescribeConninfo("host=db1 port=5433 dbname=ls user=ls password=s3cret"),
            "host=db1 port=5433 dbname=ls user=ls");
  EXPECT_EQ(detail::DescribeConninfo("postgresql://ls:s3cret@db1:5433/ls"),
            "host=db1 port=5433 dbname=ls user=ls");
  EXPECT_TRUE(LooksLikeConninfo("host=db1 dbname=ls"));
  EXPECT_TRUE(LooksLikeConninfo("postgresql://db1/ls"));
  EXPECT_FALSE(LooksLikeConninfo("/var/lib/LS.db"));
  EXPECT_FALSE(LooksLikeConninfo("LS.db"));
}

class PgTest : public StorageTest {
 protected:
  void SetUp() override {
    if (!TestingPostgres()) GTEST_SKIP() << "the PostgreSQL pass runs these";
    StorageTest::SetUp();
  }
};

TEST_F(PgTest, ColumnsKeepTheirKindsAndSizes) {
  Raw raw(path_);
  auto type = [&](const char* table, const char* column) {
    return raw.One(
        std::string("select data_type || coalesce('(' || character_maximum_length || ')', '') || "
                    "coalesce(' ' || collation_name, '') from information_schema.columns "
                    "where table_name='") + table + "' and column_name='" + column + "'");
  };
  EXPECT_EQ(type("licenses", "license_id"), "bigint");
  EXPECT_EQ(type("licenses", "product_name"), "character varying(250)");
  EXPECT_EQ(type("licenses", "valid_to"), "text C");
  EXPECT_EQ(type("licenses", "control"), "text");
  EXPECT_EQ(type("licenses", "users"), "bigint");
  EXPECT_EQ(type("computers", "computer_disabled"), "integer");
  EXPECT_EQ(type("computers", "computer_name"), "character varying(100)");
  EXPECT_EQ(type("license_allocation", "os_user"), "character varying(30)");
  EXPECT_EQ(type("id_generator", "id"), "bigint");
  EXPECT_EQ(type("users", "last_logged_in"), "character varying(19)");
  // The row identity besides the columns, and nothing else.
  EXPECT_EQ(raw.One("select count(*) from information_schema.columns where table_name='users'"),
            "18");
}

TEST_F(PgTest, NameLookupsAreIndexLookups) {
  Raw raw(path_);
  // Small tables are scanned whatever the indexes; forbid that to see which
  // index the lookup can use.
  raw.Exec("set enable_seqscan = off");
  struct Lookup {
    const char* sql;
    const char* index;
  } lookups[] = {
      {"select * from COMPUTERS where COMPUTER_NAME='pc' COLLATE LS_NOCASE",
       "computers_computer_name"},
      {"select * from USERS where USER_DISABLED=0 and USER_NAME='a' COLLATE LS_NOCASE",
       "users_user_name"},
      {"select * from LICENSES where PRODUCT_NAME='w' COLLATE LS_NOCASE and "
       "VALID_TO>='2026-01-01'",
       "licenses_product_name"},
  };
  for (const auto& l : lookups) {
    const auto plan = raw.Column(std::string("explain ") + l.sql);
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    EXPECT_NE(text.find(std::string("Index Scan using ") + l.index), std::string::npos) << text;
  }
}

TEST_F(PgTest, RowsWrittenByAnotherProgramAreFound) {
  Raw raw(path_);
  auto find = [&](const std::string& asked) {
    Dataset& c = store_.adsCOMPUTER;
    c.Close();
    c.BindText(1, asked);
    c.Open();
    std::vector<std::string> names;
    for (c.First(); !c.Eof(); c.Next()) names.push_back(c.AsText("COMPUTER_NAME"));
    c.Close();
    return names;
  };
  Dataset& c = store_.adsCOMPUTER;
  c.Close();
  c.BindText(1, "RENAMED");
  c.Open();
  c.Insert();
  c.SetText("COMPUTER_NAME", "RENAMED");
  c.Post();
  c.Close();
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS"), NocaseKey("renamed"));
  // Inserted without a key, renamed with the key left as it was, renamed in
  // letter case only: all found by their names.
  raw.Exec("insert into COMPUTERS (COMPUTER_NAME) values ('Élan')");
  raw.Exec("update COMPUTERS set COMPUTER_NAME='Other' where COMPUTER_NAME='RENAMED'");
  EXPECT_EQ(find("ÉLAN"), std::vector<std::string>{"Élan"});
  EXPECT_EQ(find("other"), std::vector<std::string>{"Other"});
  EXPECT_TRUE(find("renamed").empty());
  raw.Exec("update COMPUTERS set COMPUTER_NAME_KEY='" + NocaseKey("other") +
           "' where COMPUTER_NAME='Other'");
  raw.Exec("update COMPUTERS set COMPUTER_NAME='OTHER' where COMPUTER_NAME='Other'");
  EXPECT_EQ(raw.One("select COMPUTER_NAME_KEY from COMPUTERS where COMPUTER_NAME='OTHER'"),
            NocaseKey("other"));
  {
    Transaction t(store_.adc);
    store_.adc.FillMissingKeys();
    t.Commit();
  }
  EXPECT_EQ(raw.One("select count(*) from COMPUTERS where COMPUTER_NAME_KEY is null"), "0");
  EXPECT_EQ(find("élan"), std::vector<std::string>{"Élan"});
}

TEST_F(PgTest, RequestsOfManyConnectionsAtOnceKeepTheCounts) {
  Raw raw(path_);
  raw.Exec(
      "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, USERS) "
      "values (1, 'Writer', 'ACME', '2999-01-01 00:00:00.000', 0)");
  constexpr int kThreads = 6, kRequests = 20;
  const char* spellings[] = {"pc-a", "PC-A", "Pc-B", "pc-b", "PC-c"};
  std::atomic<int> failures{0}, granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store store;  // one server's connection
      store.adc.Open(location_);
      for (int i = 0; i < kRequests; ++i) {
        const LicenceRequest r =
            MakeLicenceRequest(spellings[(t + i) % 5], "user" + std::to_string(t), "writer");
        try {
          if (RecordLicenceRequest(store, r)) ++granted;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(granted.load(), kThreads * kRequests);
  const std::string n = std::to_string(kThreads * kRequests);
  // One row per computer, however many connections saw its first request.
  EXPECT_EQ(raw.One("select count(*) from COMPUTERS"), "3");
  EXPECT_EQ(raw.One("select sum(NUMBER_OF_REQUESTS) from COMPUTERS"), n);
  EXPECT_EQ(raw.One("select count(*) from LICENSE_ALLOCATION"), n);
  EXPECT_EQ(raw.One("select USERS from LICENSES"), n);
  // The hand-out numbers are 1..n, each once.
  EXPECT_EQ(raw.One("select count(distinct LICENSE_ALOCATION_ID) || ' ' || min(LICENSE_ALOCATION_ID) "
                    "|| ' ' || max(LICENSE_ALOCATION_ID) from LICENSE_ALLOCATION"),
            n + " 1 " + n);
  EXPECT_EQ(raw.One("select ID from ID_GENERATOR where ID_TYPE=10000"), n + "0000");
}

TEST_F(PgTest, WritingTransactionsOfTwoServersRunOneAtATime) {
  Store other;
  other.adc.SetBusyTimeout(50);
  other.adc.Open(location_);
  {
    Transaction t(store_.adc);
    // The other server waits for the writer lock and gives up after its
    // lock timeout, leaving its connection usable.
    try {
      Transaction blocked(other.adc);
      FAIL() << "two writing transactions at once";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("lock timeout"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(other.adc.InTransaction());
    t.Commit();
  }
  Transaction now(other.adc);
  EXPECT_EQ(other.NextId(1), 1);
  now.Commit();
}

TEST_F(PgTest, UnreachableServerIsNamedWithoutThePassword) {
  Connection c;
  c.SetBusyTimeout(50);
  try {
    // A port nobody listens on (the test server's port plus one is free
    // often enough; any refusal will do).
    c.Open(Location::Postgres("host=127.0.0.1 port=1 dbname=ls user=ls password=topsecret"));
    FAIL();
  } catch (const Error& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("Could not connect to the PostgreSQL database 'host=127.0.0.1 port=1 "
                      "dbname=ls user=ls': ",
                      0),
              0u)
        << m;
    EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
  }
  EXPECT_FALSE(c.IsOpen());
  try {
    c.Open(Location::Postgres("host=127.0.0.1 password='topsecret"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
  }
}

TEST_F(PgTest, DatabaseWithoutTheTablesIsRefusedByName) {
  const std::string other = PgTestServer::Get().CreateDatabase();
  Connection c;
  try {
    c.Open(Location::Postgres(PgTestServer::Get().Conninfo(other)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("has no table LICENSES"), std::string::npos) << e.what();
  }
  PgTestServer::Get().DropDatabase(other);
}

TEST_F(PgTest, CreateRefusesADatabaseWithTheTables) {
  Store other;
  try {
    other.adc.Create(location_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("already has tables"), std::string::npos) << e.what();
  }
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from ID_GENERATOR"), "2");
}

TEST_F(PgTest, FailedCreateLeavesNoTable) {
  const std::string other = PgTestServer::Get().CreateDatabase();
  const std::string conninfo = PgTestServer::Get().Conninfo(other);
  Store s;
  EXPECT_THROW(s.adc.Create(Location::Postgres(conninfo), [] { throw Error("boom"); }), Error);
  {
    Raw raw(conninfo);
    EXPECT_EQ(raw.One("select count(*) from information_schema.tables where table_schema='public'"),
              "0");
  }
  PgTestServer::Get().DropDatabase(other);
}

TEST_F(PgTest, FailedStatementRollsTheTransactionBack) {
  Transaction t(store_.adc);
  AddUser("kept?");
  Dataset wrong(store_.adc, UsersTable(), "select * from NO_TABLE");
  EXPECT_THROW(wrong.Open(), Error);
  try {
    t.Commit();
    FAIL() << "committed after a failed statement";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("rolled back"), std::string::npos) << e.what();
  }
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) from USERS"), "0");
}

// lsctl migrate's copy sends many rows per statement; a row the server
// refuses must still be named, and the rows of the batches before it must
// not be counted twice.
TEST_F(PgTest, CopiedRowsGoInBatchesAndARefusedRowIsNamed) {
  const auto rows = [](int64_t from, int64_t count, int64_t repeated) {
    std::vector<detail::Row> out;
    for (int64_t id = from; id < from + count; ++id) {
      detail::Row row;
      row.rowid = id == repeated ? id - 1 : id;
      for (const ColumnDef& c : UsersTable().columns)
        row.values.push_back(c.name == std::string("USER_ID") ? detail::Value(id)
                             : c.name == std::string("USER_NAME") ? detail::Value("user-" + std::to_string(id))
                                                                  : detail::Value(detail::Null{}));
      out.push_back(std::move(row));
    }
    return out;
  };
  {
    Transaction t(store_.adc);
    store_.adc.Engine().CopyRows(UsersTable(), rows(1, 1201, 0));
    t.Commit();
  }
  Raw raw(path_);
  EXPECT_EQ(raw.One("select count(*) || ' ' || min(ls_rowid) || ' ' || max(ls_rowid) from USERS"),
            "1201 1 1201");
  EXPECT_EQ(raw.One("select USER_NAME from USERS where ls_rowid = 777"), "user-777");
  try {
    Transaction t(store_.adc);
    store_.adc.Engine().CopyRows(UsersTable(), rows(2001, 1200, 2700));
    t.Commit();
    FAIL() << "a repeated row id was copied";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not copy USERS row 2699"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(raw.One("select count(*) from USERS"), "1201");
}

TEST_F(PgTest, ConnectionDroppedByTheServerIsMadeAgain) {
  AddUser("anna");
  Raw raw(path_);
  raw.Exec(
      "select pg_terminate_backend(pid) from pg_stat_activity "
      "where datname = current_database() and pid <> pg_backend_pid()");
  // The next transaction finds the connection gone at BEGIN, which changes
  // nothing, so it connects again and goes on.
  Transaction t(store_.adc);
  EXPECT_EQ(store_.NextId(4), 2);
  t.Commit();
  Dataset& g = store_.adsGetUser;
  g.Close();
  g.BindText(1, "ANNA");
  g.Open();
  EXPECT_FALSE(g.IsEmpty());
  g.Close();
}

TEST_F(PgTest, InitDbCreatesTheTablesAndTheAdministrator) {
  const char* bin = std::getenv("LS_BIN_DIR");
  const std::string lsctl = std::string(bin ? bin : "bin") + "/lsctl";
  if (!std::filesystem::exists(lsctl)) GTEST_SKIP() << "no lsctl at " << lsctl;
  const std::string other = PgTestServer::Get().CreateDatabase();
  const std::string conninfo = PgTestServer::Get().Conninfo(other);
  auto run = [&](const std::string& password) {
    const std::string command = "'" + lsctl + "' init-db --postgres '" + conninfo +
                                "' --user Ådmin --password '" + password + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run("one"), 0);
  EXPECT_NE(run("two"), 0);
  {
    Store store;
    store.adc.Open(Location::Postgres(conninfo));
    Dataset& g = store.adsGetUser;
    g.Close();
    g.BindText(1, "ådmin");
    g.Open();
    ASSERT_FALSE(g.IsEmpty());
    EXPECT_EQ(g.AsText("USER_PASSWORD"), PasswordHashOf("one"));
    EXPECT_EQ(g.AsText("USER_ID"), "1");
    g.Close();
    EXPECT_EQ(store.NextId(4), 2);
  }
  PgTestServer::Get().DropDatabase(other);
}

}  // namespace
}  // namespace ls::storage::testing

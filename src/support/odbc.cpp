// The ODBC driver manager bound by name through the platform's loader.
#include "support/odbc.h"

#include <cstdlib>
#include <mutex>

#include "platform/platform.h"
#include "platform/sql_headers.h"
#include "support/settings.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::odbc {

// Order matters. BindLibrary fills Binding::entry index for index from this list, and the k*
// positions below pick entries by index, so moving a name shifts every later slot. The count has
// to match Binding::entry.
const char* const kEntryPoints[35] = {
    "SQLAllocHandle",    "SQLSetEnvAttr",        "SQLFreeHandle",     "SQLBrowseConnect",
    "SQLDisconnect",     "SQLSetConnectAttrW",   "SQLDataSourcesW",   "SQLConnectW",
    "SQLTablesW",        "SQLProceduresW",       "SQLBindCol",        "SQLFetch",
    "SQLDriverConnectW", "SQLExecDirectW",       "SQLGetDiagRecW",    "SQLColAttributeW",
    "SQLGetData",        "SQLCloseCursor",       "SQLPrimaryKeysW",   "SQLPrepareW",
    "SQLExecute",        "SQLBindParameter",     "SQLFreeStmt",       "SQLDescribeColW",
    "SQLFetchScroll",    "SQLSetStmtAttrW",      "SQLSetPos",         "SQLEndTran",
    "SQLParamData",      "SQLPutData",           "SQLColumnsW",       "SQLProcedureColumnsW",
    "SQLDriversW",       "SQLMoreResults",       "SQLGetInfoW",
};

namespace {

// Positions in kEntryPoints of the five the listing calls.
constexpr int kAllocHandle = 0, kSetEnvAttr = 1, kFreeHandle = 2, kGetDiagRecW = 14,
              kDriversW = 32;

using AllocHandleFn = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
using SetEnvAttrFn = SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
using FreeHandleFn = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE);
using GetDiagRecWFn = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*,
                                    SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
using DriversWFn = SQLRETURN (*)(SQLHENV, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
                                 SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);

// WideToUtf8 copies each SQLWCHAR unit into a char16_t as UTF-16, so the build stops if the
// headers use a wider character.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is 16 bits wide");

template <typename Fn>
Fn Entry(const Binding& b, int index) {
  // The stored address is cast to whatever Fn the caller names, so Fn has to match the entry at
  // that index; nothing checks the pairing.
  return reinterpret_cast<Fn>(b.entry[index]);
}

std::string WideToUtf8(const SQLWCHAR* text, size_t capacity) {
  std::u16string s;
  // Stops at the first zero unit or after capacity units, so a buffer filled without a terminator
  // is still read within bounds.
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) s += static_cast<char16_t>(text[i]);
  return Utf16ToUtf8(s);
}

std::string Trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// " state message" for every diagnostic record of the handle.
std::string Diagnostics(const Binding& b, SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  auto getDiag = Entry<GetDiagRecWFn>(b, kGetDiagRecW);
  // Records are numbered from 1, and the first call that does not succeed ends the loop. No record
  // at all gives an empty string.
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[256] = {};
    SQLWCHAR message[256] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // Passing 255, one less than the buffer, leaves the zeroed last unit in place, so the message
    // stays terminated when it is cut.
    SQLRETURN r = getDiag(type, handle, rec, state, &native, message, 255, &length);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
    out += " " + Trim(WideToUtf8(state, 256)) + " " + Trim(WideToUtf8(message, 256));
  }
  return out;
}

struct ProcessBinding {
  // Guards binding: Bind fills it, and DiscoverDriver lists the drivers through it under the same
  // lock.
  std::mutex lock;
  Binding binding;
};

ProcessBinding& Process() {
  static ProcessBinding p;
  return p;
}

SqlServerDriver& Chosen() {
  static SqlServerDriver d;
  return d;
}

}  // namespace

std::string LibraryName() {
  return settings::OdbcLibrary().value_or(platform::OdbcDriverManagerName());
}

void BindLibrary(const std::string& libraryName, Binding& binding) {
  std::string failure;
  void* lib = platform::LoadSharedLibrary(libraryName, failure);
  if (!lib) throw Error(failure);
  // Entries go into a local Binding and are copied to the caller's only after all 35 are found, so
  // a failure leaves `binding` as it was.
  Binding b;
  b.library = lib;
  for (int i = 0; i < 35; ++i) {
    b.entry[i] = platform::SharedLibrarySymbol(lib, kEntryPoints[i], failure);
    if (!b.entry[i]) {
      std::string message = std::string("Error Getting adress for ") + kEntryPoints[i] + "\r" +
                            failure;
      platform::FreeSharedLibrary(lib);
      throw Error(message);
    }
  }
  binding = b;
}

void Bind() {
  auto& p = Process();
  std::lock_guard<std::mutex> guard(p.lock);
  // A loaded library means an earlier Bind succeeded. The lock makes concurrent first callers load
  // it once.
  if (p.binding.library) return;
  BindLibrary(LibraryName(), p.binding);
}

bool ListDrivers(const Binding& b, std::vector<std::string>& descriptions, std::string& failure) {
  descriptions.clear();
  failure.clear();
  if (!b.library) {
    failure = "The ODBC driver manager is not loaded";
    return false;
  }
  SQLHANDLE env = SQL_NULL_HANDLE;
  if (Entry<AllocHandleFn>(b, kAllocHandle)(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) !=
      SQL_SUCCESS) {
    failure = "SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, FHENV) Failed:" +
              Diagnostics(b, SQL_HANDLE_ENV, env);
    if (env != SQL_NULL_HANDLE) Entry<FreeHandleFn>(b, kFreeHandle)(SQL_HANDLE_ENV, env);
    return false;
  }
  bool ok = true;
  // The ODBC version is set before the environment is used for anything else; SQL_OV_ODBC3 is
  // passed as an integer cast to a pointer.
  if (Entry<SetEnvAttrFn>(b, kSetEnvAttr)(env, SQL_ATTR_ODBC_VERSION,
                                          reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                                          0) != SQL_SUCCESS) {
    failure = "SQLSetEnvAttr(FHENV,SQL_ATTR_ODBC_VERSION, Pointer(SQL_OV_ODBC3),0) Failed:" +
              Diagnostics(b, SQL_HANDLE_ENV, env);
    ok = false;
  } else {
    auto drivers = Entry<DriversWFn>(b, kDriversW);
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
      SQLWCHAR description[1024] = {};
      SQLWCHAR attributes[1024] = {};
      SQLSMALLINT descriptionLength = 0, attributesLength = 0;
      SQLRETURN r = drivers(env, direction, description, 1024, &descriptionLength, attributes,
                            1024, &attributesLength);
      // Any result other than SQL_SUCCESS ends the list. Only a failing first fetch counts as a
      // failure, so a manager with no drivers at all returns false with an empty list.
      if (r != SQL_SUCCESS) {
        if (direction == SQL_FETCH_FIRST) {
          failure = "SQLDriversW(FHENV, SQL_FETCH_FIRST) Failed:" +
                    Diagnostics(b, SQL_HANDLE_ENV, env);
          ok = false;
        }
        break;
      }
      descriptions.push_back(WideToUtf8(description, 1024));
      direction = SQL_FETCH_NEXT;
    }
  }
  // The environment is freed on both paths; the descriptions gathered so far stay with the caller.
  Entry<FreeHandleFn>(b, kFreeHandle)(SQL_HANDLE_ENV, env);
  return ok;
}

SqlServerDriver ChooseDriver(const std::vector<std::string>& descriptions) {
  struct Row {
    const char* description;
    SqlServerDriver driver;
  };
  static const Row kRows[] = {
      {"ODBC Driver 17 for SQL Server",
       {u"MSODBCSQL17.dll", "DRIVER={ODBC Driver 17 for SQL Server}", "Provider=SQLNCLI11.1", 8}},
      {"ODBC Driver 13 for SQL Server",
       {u"MSODBCSQL13.dll", "DRIVER={ODBC Driver 13 for SQL Server}", "Provider=SQLNCLI11.1", 8}},
      {"ODBC Driver 11 for SQL Server",
       {u"MSODBCSQL11.dll", "DRIVER={ODBC Driver 11 for SQL Server}", "Provider=SQLNCLI11.1", 8}},
      {"SQL Server Native Client 11.0",
       {u"Sqlncli11.dll", "DRIVER={SQL Server Native Client 11.0}", "Provider=SQLNCLI11.1", 8}},
      {"SQL Server Native Client 10.0",
       {u"Sqlncli10.dll", "DRIVER={SQL Server Native Client 10.0}", "Provider=SQLNCLI10.1", 8}},
      {"SQL Native Client",
       {u"Sqlncli.dll", "DRIVER={SQL Native Client}", "Provider=SQLNCLI.1", 8}},
  };
  // Rows are the outer loop, so the table's order decides. With descriptions naming the fourth
  // row's driver and then the second row's, the second row is returned. The whole description has
  // to match, ignoring case.
  for (const auto& row : kRows)
    for (const auto& d : descriptions)
      if (AsciiIEquals(d, row.description)) return row.driver;
  return {u"ODBCBCP.DLL", "DRIVER={SQL Server}", "Provider=SQLOLEDB.1", 4};
}

void DiscoverDriver() {
  Bind();
  std::vector<std::string> descriptions;
  std::string failure;
  {
    auto& p = Process();
    std::lock_guard<std::mutex> guard(p.lock);
    // The result and the failure text are ignored: whatever was listed, possibly nothing, goes to
    // ChooseDriver, and an empty list gives the fallback driver.
    ListDrivers(p.binding, descriptions, failure);
  }
  Chosen() = ChooseDriver(descriptions);
}

const SqlServerDriver& ChosenDriver() { return Chosen(); }

}  // namespace ls::odbc

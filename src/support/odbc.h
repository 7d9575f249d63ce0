#pragma once
// The ODBC driver manager, loaded by name at start-up (unixODBC's
// libodbc.so.2 here, ODBC32.DLL on Windows; $LS_ODBC_LIBRARY names another), its entry points bound
// one by one, the installed drivers listed, and the newest SQL Server driver
// we know of chosen. Nothing reads the choice; a missing library or entry
// point ends the start-up.
#include <string>
#include <vector>

namespace ls::odbc {

// The entry points, in the order they are bound.
extern const char* const kEntryPoints[35];

// The library the start-up loads: $LS_ODBC_LIBRARY, else the platform's
// driver manager ("libodbc.so.2", "ODBC32.DLL").
std::string LibraryName();

// The loaded library and the address of every entry point.
struct Binding {
  void* library = nullptr;
  void* entry[35] = {};
};

// Loads the library and binds every entry point into `binding`. Throws
// ls::Error with dlerror's text when the library does not load, and with
// "Error Getting adress for " + name + "\r" + dlerror's text when an entry
// point is missing (the library is then released again, nothing half bound).
void BindLibrary(const std::string& libraryName, Binding& binding);

// The process's binding, made once from LibraryName(); does nothing when the
// library is already loaded.
void Bind();

// Lists the descriptions of the installed drivers through SQLDriversW, after
// Bind(). On failure returns false with the failure text; `descriptions`
// then holds the drivers listed so far.
bool ListDrivers(const Binding& binding, std::vector<std::string>& descriptions,
                 std::string& failure);

struct SqlServerDriver {
  std::u16string libraryFile;
  std::string connectionPrefix;
  std::string providerClause;
  int number = 0;
  bool operator==(const SqlServerDriver&) const = default;
};

// The first known SQL Server driver (newest first) among the descriptions,
// letter case ignored; "ODBCBCP.DLL" / "DRIVER={SQL Server}" when none is.
SqlServerDriver ChooseDriver(const std::vector<std::string>& descriptions);

// The start-up step: Bind() (throws), then list the drivers and choose one;
// listing failures are passed over.
void DiscoverDriver();
// The driver the start-up chose; empty values before DiscoverDriver runs.
const SqlServerDriver& ChosenDriver();

}  // namespace ls::odbc

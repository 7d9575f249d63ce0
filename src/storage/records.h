#pragma once
// The five tables' names and columns, spelled here once, and a typed row per
// table read from (and written into) a dataset in one place. The schema's
// DDL, the queries, the console's list columns, the API, the command line and
// the endpoint name a column through these constants, so what a column is
// and which table holds it is said here.
//
// The constants are character arrays: they convert to both `const char*`
// (ColumnDef, the list tables) and std::string_view (the dataset calls), and
// cost nothing at run time; the licence endpoint reads its few columns
// through them directly, without a row.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace ls::storage {

namespace tbl {
inline constexpr char kLicenses[] = "LICENSES";
inline constexpr char kHandOuts[] = "LICENSE_ALLOCATION";
inline constexpr char kComputers[] = "COMPUTERS";
inline constexpr char kUsers[] = "USERS";
inline constexpr char kIdGenerator[] = "ID_GENERATOR";
}  // namespace tbl

namespace col {
// LICENSES. LICENSE_KEY and CONTROL hold the codec's encoded text; the reply
// to a client is REGISTRATION_NAME;LICENSE_KEY;CONTROL. USERS counts the
// hand-outs of the licence.
inline constexpr char kLicenseId[] = "LICENSE_ID";  // also LICENSE_ALLOCATION's licence
inline constexpr char kProductName[] = "PRODUCT_NAME";
inline constexpr char kRegistrationName[] = "REGISTRATION_NAME";
inline constexpr char kValidFrom[] = "VALID_FROM";
inline constexpr char kValidTo[] = "VALID_TO";
inline constexpr char kControl[] = "CONTROL";
inline constexpr char kUsers[] = "USERS";
inline constexpr char kLicenseType[] = "LICENSE_TYPE";
inline constexpr char kLicenseKey[] = "LICENSE_KEY";
// Beside LICENSES' own columns: NocaseKey of PRODUCT_NAME.
inline constexpr char kProductNameKey[] = "PRODUCT_NAME_KEY";

// Every table but ID_GENERATOR and LICENSE_ALLOCATION has these four;
// LICENSES and COMPUTERS have NOTES.
inline constexpr char kCreated[] = "CREATED";
inline constexpr char kCreatedBy[] = "CREATED_BY";
inline constexpr char kChanged[] = "CHANGED";
inline constexpr char kChangedBy[] = "CHANGED_BY";
inline constexpr char kNotes[] = "NOTES";

// LICENSE_ALLOCATION: one row per hand-out (the old misspelling is the
// column's real name).
inline constexpr char kHandOutId[] = "LICENSE_ALOCATION_ID";
inline constexpr char kOsUser[] = "OS_USER";  // also the seat holders' and denials'
inline constexpr char kRequestDate[] = "REQUEST_DATE";

// COMPUTERS (COMPUTER_NAME also in LICENSE_ALLOCATION, 80 characters there).
inline constexpr char kComputerName[] = "COMPUTER_NAME";
inline constexpr char kComputerDisabled[] = "COMPUTER_DISABLED";  // only 1 disables
inline constexpr char kNumberOfRequests[] = "NUMBER_OF_REQUESTS";
inline constexpr char kLatestRequestDate[] = "LATEST_REQUEST_DATE";
// Beside COMPUTERS' own columns: NocaseKey of COMPUTER_NAME.
inline constexpr char kComputerNameKey[] = "COMPUTER_NAME_KEY";

// USERS. USER_PASSWORD holds PasswordHash's digest; LAST_LOGGED_IN is text.
inline constexpr char kUserId[] = "USER_ID";
inline constexpr char kMenuId[] = "MENU_ID";
inline constexpr char kUserTitle[] = "USER_TITLE";
inline constexpr char kUserName[] = "USER_NAME";
inline constexpr char kUserPassword[] = "USER_PASSWORD";
inline constexpr char kUserFirstName[] = "USER_FIRST_NAME";
inline constexpr char kUserLastName[] = "USER_LAST_NAME";
inline constexpr char kUserEmail[] = "USER_EMAIL";
inline constexpr char kUserDisabled[] = "USER_DISABLED";  // only 1 disables
inline constexpr char kUserCompany[] = "USER_COMPANY";
inline constexpr char kUserWorkPhone[] = "USER_WORK_PHONE";
inline constexpr char kUserMobilePhone[] = "USER_MOBILE_PHONE";
inline constexpr char kLastLoggedIn[] = "LAST_LOGGED_IN";

// ID_GENERATOR: the counters NextId takes identifiers from.
inline constexpr char kId[] = "ID";
inline constexpr char kIdType[] = "ID_TYPE";
}  // namespace col

// ":NAME", the query parameter named after a column, made at compile time
// (the endpoint binds by these names on every request).
template <const char* Name>
struct ParamName {
  static constexpr auto text = [] {
    std::array<char, std::char_traits<char>::length(Name) + 2> a{};
    a[0] = ':';
    for (size_t i = 0; Name[i] != 0; ++i) a[i + 1] = Name[i];
    return a;
  }();
  static constexpr std::string_view view{text.data(), text.size() - 1};
};
template <const char* Name>
inline constexpr std::string_view kParam = ParamName<Name>::view;

// A query put together from its pieces (the names above and SQL between
// them); for statements made once, not on every request.
std::string Sql(std::initializer_list<std::string_view> parts);

// A datetime column as read: its value, and its text as the pages show it
// (Dataset::AsText: the regional form; a stored text that is no date as it
// is; empty for NULL).
struct DateColumn {
  std::optional<DateTime> value;
  std::string text;
  static DateColumn Read(const Dataset& ds, std::string_view column);
};

// Who made a row and who changed it last.
struct Stamps {
  DateColumn created, changed;
  std::string createdBy, changedBy;
  static Stamps Read(const Dataset& ds);
};

// A LICENSES row.
struct LicenceRow {
  int64_t id = 0;
  std::string product, type, registration;
  std::string key, control;  // as stored: encoded
  std::string notes;
  DateColumn validFrom, validTo;
  int64_t users = 0;
  Stamps stamps;
  static LicenceRow Read(const Dataset& ds);
};

// A LICENSE_ALLOCATION row: one hand-out.
struct HandOutRow {
  int64_t id = 0;  // LICENSE_ALOCATION_ID, from NextId(1)
  int64_t licenseId = 0;
  std::string computer, osUser;  // cut to 80 and 30 characters by the columns
  DateTime requestDate;
  static HandOutRow Read(const Dataset& ds);
  // Sets every column of the row being inserted (ds after Insert).
  void Write(Dataset& ds) const;
};

// A COMPUTERS row.
struct ComputerRow {
  std::string name;
  bool disabled = false;
  int64_t requests = 0;
  DateColumn latestRequest;
  std::string notes;
  Stamps stamps;
  static ComputerRow Read(const Dataset& ds);
};

// A USERS row (without MENU_ID, USER_COMPANY and the phones, which nothing
// reads).
struct UserRow {
  std::optional<int64_t> id;  // a row written by another program may lack one
  std::string name, title, firstName, lastName, email;
  std::string password;  // the digest
  bool disabled = false;
  std::string lastLoggedIn;
  Stamps stamps;
  static UserRow Read(const Dataset& ds);
  // Sets the columns of a new user (ds after Insert): its identifier, name,
  // digest, enabled or not, and who created it when.
  void WriteNew(Dataset& ds) const;
};

}  // namespace ls::storage

// Short names for the code above storage (all of it is inside ls).
namespace ls {
namespace col = storage::col;
namespace tbl = storage::tbl;
}  // namespace ls

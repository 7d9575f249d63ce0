// The typed rows: each table's columns read and written in one place.
#include "storage/records.h"

#include "base/error.h"

namespace ls::storage {

namespace {
// Only 1 disables; 0, another value and an empty column do not.
bool IsOne(const Dataset& ds, std::string_view column) {
  // IsNull is checked first, so a NULL reads as not disabled without asking AsInt for a number.
  return !ds.IsNull(column) && ds.AsInt(column) == 1;
}

// A number column read for a row: a text that is no number (written by
// another program) reads as 0 here rather than failing the whole row; the
// code that computes with a column (the endpoint's USERS) reads it itself.
int64_t NumberOf(const Dataset& ds, std::string_view column) {
  // Only Error is caught, so any other exception from AsInt still reaches the caller.
  try {
    return ds.AsInt(column);
  } catch (const Error&) {
    return 0;
  }
}
}  // namespace

// The pieces are joined with no separator, so spaces belong inside the SQL pieces: Sql({"SELECT *
// FROM ", tbl::kUsers}) gives "SELECT * FROM USERS". An empty list gives an empty string.
std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string sql;
  for (std::string_view p : parts) sql += p;
  return sql;
}

DateColumn DateColumn::Read(const Dataset& ds, std::string_view column) {
  // Both fields come from the same column: value is for computing with, and text is for showing,
  // so a stored text that is no date is still shown.
  return {ds.AsDateTime(column), ds.AsText(column)};
}

Stamps Stamps::Read(const Dataset& ds) {
  Stamps s;
  s.created = DateColumn::Read(ds, col::kCreated);
  s.createdBy = ds.AsText(col::kCreatedBy);
  s.changed = DateColumn::Read(ds, col::kChanged);
  s.changedBy = ds.AsText(col::kChangedBy);
  return s;
}

LicenceRow LicenceRow::Read(const Dataset& ds) {
  LicenceRow r;
  // The identifier goes through NumberOf, so a row whose id is not a number still reads, with id
  // 0.
  r.id = NumberOf(ds, col::kLicenseId);
  r.product = ds.AsText(col::kProductName);
  r.type = ds.AsText(col::kLicenseType);
  r.registration = ds.AsText(col::kRegistrationName);
  r.key = ds.AsText(col::kLicenseKey);
  r.control = ds.AsText(col::kControl);
  r.notes = ds.AsText(col::kNotes);
  r.validFrom = DateColumn::Read(ds, col::kValidFrom);
  r.validTo = DateColumn::Read(ds, col::kValidTo);
  r.users = NumberOf(ds, col::kUsers);
  r.stamps = Stamps::Read(ds);
  return r;
}

HandOutRow HandOutRow::Read(const Dataset& ds) {
  HandOutRow r;
  r.id = NumberOf(ds, col::kHandOutId);
  r.licenseId = NumberOf(ds, col::kLicenseId);
  r.computer = ds.AsText(col::kComputerName);
  r.osUser = ds.AsText(col::kOsUser);
  // A NULL request date reads as a default DateTime, so requestDate always holds a value.
  r.requestDate = ds.AsDateTime(col::kRequestDate).value_or(DateTime{});
  return r;
}

// Write sets the same five columns Read takes, so a hand-out read and written back keeps its
// values, apart from a date that was NULL.
void HandOutRow::Write(Dataset& ds) const {
  ds.SetInt(col::kHandOutId, id);
  ds.SetInt(col::kLicenseId, licenseId);
  ds.SetText(col::kComputerName, computer);
  ds.SetText(col::kOsUser, osUser);
  ds.SetDateTime(col::kRequestDate, requestDate);
}

ComputerRow ComputerRow::Read(const Dataset& ds) {
  ComputerRow r;
  r.name = ds.AsText(col::kComputerName);
  r.disabled = IsOne(ds, col::kComputerDisabled);
  r.requests = NumberOf(ds, col::kNumberOfRequests);
  r.latestRequest = DateColumn::Read(ds, col::kLatestRequestDate);
  r.notes = ds.AsText(col::kNotes);
  r.stamps = Stamps::Read(ds);
  return r;
}

UserRow UserRow::Read(const Dataset& ds) {
  UserRow r;
  // The IsNull guard keeps a missing identifier empty; NumberOf alone would turn it into 0.
  if (!ds.IsNull(col::kUserId)) r.id = NumberOf(ds, col::kUserId);
  r.name = ds.AsText(col::kUserName);
  r.title = ds.AsText(col::kUserTitle);
  r.firstName = ds.AsText(col::kUserFirstName);
  r.lastName = ds.AsText(col::kUserLastName);
  r.email = ds.AsText(col::kUserEmail);
  r.password = ds.AsText(col::kUserPassword);
  r.disabled = IsOne(ds, col::kUserDisabled);
  r.lastLoggedIn = ds.AsText(col::kLastLoggedIn);
  r.stamps = Stamps::Read(ds);
  return r;
}

void UserRow::WriteNew(Dataset& ds) const {
  // A user without an identifier is written with 0.
  ds.SetInt(col::kUserId, id.value_or(0));
  ds.SetText(col::kUserName, name);
  ds.SetText(col::kUserPassword, password);
  ds.SetInt(col::kUserDisabled, disabled ? 1 : 0);
  // A created time that holds no value is written as the current time.
  ds.SetDateTime(col::kCreated, stamps.created.value.value_or(DateTime::Now()));
  ds.SetText(col::kCreatedBy, stamps.createdBy);
}

}  // namespace ls::storage

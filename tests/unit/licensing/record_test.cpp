// The licence endpoint's steps over a real database: decoding the request,
// and recording it (the computer's row, the licence picked, the hand-out
// row and the USERS count).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage_fixture.h"
#include "licensing/codec.h"
#include "licensing/get_license.h"

namespace ls {
namespace {

using storage::testing::Raw;

// One row of the ReadLicenceRequest table: the PARAMETER value sent, or none at all, whether a
// request must come out, and the three fields expected when it does; the field defaults are never
// compared when read is false.
struct ReadCase {
  const char* name;
  std::optional<std::string> parameter;  // nullopt: not sent
  bool read;
  const char* computer = "";
  const char* osUser = "";
  const char* product = "";
};

class ReadLicenceRequestTest : public testing::TestWithParam<ReadCase> {};

// The keys must equal NocaseKey of the fields as decoded, so for a cut computer name the key
// follows the 100 characters that are kept, not the text that was sent.
TEST_P(ReadLicenceRequestTest, TakesExactlyThreeDecodedFields) {
  const ReadCase& c = GetParam();
  server::HttpRequest request;
  // The Missing case adds no PARAMETER at all, while Empty sends one with an empty value; both
  // must be refused.
  if (c.parameter) request.params.emplace_back("PARAMETER", *c.parameter);
  const auto got = ReadLicenceRequest(request);
  ASSERT_EQ(got.has_value(), c.read);
  // A refused request has no fields to compare, so the test ends once the refusal itself has been
  // checked.
  if (!got) return;
  EXPECT_EQ(got->computer, c.computer);
  EXPECT_EQ(got->osUser, c.osUser);
  EXPECT_EQ(got->product, c.product);
  EXPECT_EQ(got->computerKey, storage::NocaseKey(got->computer));
  EXPECT_EQ(got->productKey, storage::NocaseKey(got->product));
}

// The lambda turns each case name into the test name, so every name must be unique and a valid
// identifier. NotEncoded shows that plain text is not accepted even when it has three fields.
// EmptyFields shows that only the count of fields matters. LongComputerName expects just the first
// 100 of the 150 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLicenceRequestTest,
    testing::Values(ReadCase{"Missing", std::nullopt, false}, ReadCase{"Empty", "", false},
                    ReadCase{"NotEncoded", "PC;ann;Writer", false},
                    ReadCase{"TwoFields", CodecEncode("PC;ann"), false},
                    ReadCase{"FourFields", CodecEncode("PC;ann;Writer;x"), false},
                    ReadCase{"ThreeFields", CodecEncode("PC-1;ann;Writer"), true, "PC-1", "ann",
                             "Writer"},
                    ReadCase{"EmptyFields", CodecEncode(";;"), true, "", "", ""},
                    // COMPUTERS keeps 100 characters: the name is cut before the lookup.
                    ReadCase{"LongComputerName", CodecEncode(std::string(150, 'c') + ";u;P"), true,
                             "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
                             "cccccccccccccccccccccccccccccccc",
                             "u", "P"}),
    [](const auto& info) { return std::string(info.param.name); });

// The seeded rows carry the numbers the cases below rely on: licence 7 (Writer, current, USERS 3),
// licence 8 (past VALID_TO), KNOWN (enabled, 4 requests) and OFF (disabled, 5 requests). One
// request from KNOWN therefore reads 5 requests afterwards, and one hand-out of licence 7 reads
// USERS 4.
class RecordLicenceRequestTest : public storage::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    Raw raw(path_);
    raw.Exec(
        "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, "
        "LICENSE_KEY, CONTROL, USERS) values "
        "(7, 'Writer', 'Reg', '2999-01-01 00:00:00.000', 'k', 'c', 3),"
        "(8, 'Expired', 'Old', '2000-01-01 00:00:00.000', 'k8', 'c8', 0)");
    raw.Exec(
        "insert into COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS) values "
        "('KNOWN', 0, 4), ('OFF', 1, 5)");
  }

  // Each call opens its own Raw on the database file and returns a single value as text, so every
  // expectation below compares strings.
  std::string One(const std::string& sql) { return Raw(path_).One(sql); }
};

// The expected outcome of one request. A null licence means nothing is handed out, and then the
// allocation and USERS checks expect no change.
struct RecordCase {
  const char* name;
  const char* computer;
  const char* product;
  bool mayAdd;
  std::optional<int64_t> licence;  // the licence handed out
  bool newComputer, disabled;
  const char* requests;    // NUMBER_OF_REQUESTS of the computer afterwards ("0": no row)
  const char* storedName;  // COMPUTER_NAME afterwards
};

class RecordCaseTest : public RecordLicenceRequestTest,
                       public testing::WithParamInterface<RecordCase> {};

TEST_P(RecordCaseTest, RecordsTheComputerAndHandsOutTheCurrentLicence) {
  const RecordCase& c = GetParam();
  LicenceRequest request = MakeLicenceRequest(c.computer, "ann", c.product);
  // Only the refusal is set here; when mayAdd is true, the callback made by MakeLicenceRequest is
  // left as it is.
  if (!c.mayAdd) request.mayAddComputer = [] { return false; };
  RecordDetails details;
  const auto handOut = RecordLicenceRequest(store_, request, &details);
  ASSERT_EQ(handOut.has_value(), c.licence.has_value());
  EXPECT_EQ(details.newComputer, c.newComputer);
  EXPECT_EQ(details.computerDisabled, c.disabled);
  // storedName is pasted into the SQL between quotes, so no case may put a single quote in it.
  const std::string where = "where COMPUTER_NAME='" + std::string(c.storedName) + "'";
  // A requests value of "0" means the computer must have no row at all; any other value means
  // exactly one row.
  EXPECT_EQ(One("select count(*) from COMPUTERS " + where), c.requests == std::string("0") ? "0" : "1");
  if (c.requests != std::string("0")) {
    EXPECT_EQ(One("select NUMBER_OF_REQUESTS from COMPUTERS " + where), c.requests);
  }
  EXPECT_EQ(One("select count(*) from LICENSE_ALLOCATION"), handOut ? "1" : "0");
  // USERS counts hand-outs only.
  EXPECT_EQ(One("select USERS from LICENSES where LICENSE_ID=7"), handOut ? "4" : "3");
  if (!handOut) return;
  EXPECT_EQ(handOut->licenseId, *c.licence);
  EXPECT_EQ(handOut->reply, "Reg;k;c");
  EXPECT_EQ(details.product, "Writer");
  EXPECT_EQ(One("select LICENSE_ID || ' ' || COMPUTER_NAME || ' ' || OS_USER from LICENSE_ALLOCATION"),
            std::to_string(*c.licence) + " " + c.storedName + " ann");
}

// KnownComputer: the row goes from 4 to 5 requests and takes the name "known". DisabledComputer:
// OFF keeps 5 requests and its own letter case. OnlyAnExpiredLicence: KNOWN still goes from 4 to 5
// but gets no licence. NewComputerRefused leaves no row and no new-computer flag, while
// KnownComputerNotLimited shows the refusal callback does not touch a computer that already has a
// row.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCaseTest,
    testing::Values(
        RecordCase{"NewComputer", "NEW-PC", "Writer", true, 7, true, false, "1", "NEW-PC"},
        // The row takes the letter case of the latest request.
        RecordCase{"KnownComputer", "known", "writer", true, 7, false, false, "5", "known"},
        RecordCase{"DisabledComputer", "off", "Writer", true, std::nullopt, false, true, "5", "OFF"},
        // The request still counts for the computer.
        RecordCase{"NoSuchProduct", "NEW-PC", "Nothing", true, std::nullopt, true, false, "1",
                   "NEW-PC"},
        RecordCase{"OnlyAnExpiredLicence", "KNOWN", "Expired", true, std::nullopt, false, false,
                   "5", "KNOWN"},
        RecordCase{"NewComputerRefused", "NEW-PC", "Writer", false, std::nullopt, false, false,
                   "0", "NEW-PC"},
        RecordCase{"KnownComputerNotLimited", "KNOWN", "Writer", false, 7, false, false, "5",
                   "KNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three requests from one computer give three hand-outs. USERS goes 3 to 6, allocation ids run 1,
// 2, 3 in request order, and KNOWN's requests go 4 to 7.
TEST_F(RecordLicenceRequestTest, EveryHandOutCountsOnceWithARowOfItsOwn) {
  for (const char* user : {"ann", "bob", "cid"})
    ASSERT_TRUE(RecordLicenceRequest(store_, MakeLicenceRequest("KNOWN", user, "Writer")));
  EXPECT_EQ(One("select USERS from LICENSES where LICENSE_ID=7"), "6");
  const auto ids = Raw(path_).Column(
      "select LICENSE_ALOCATION_ID || ' ' || OS_USER from LICENSE_ALLOCATION order by 1");
  EXPECT_EQ(ids, (std::vector<std::string>{"1 ann", "2 bob", "3 cid"}));
  EXPECT_EQ(One("select NUMBER_OF_REQUESTS from COMPUTERS where COMPUTER_NAME='KNOWN'"), "7");
}

// Licence 20 matches only in letter case but is expired, and 21 only shares a prefix. The request
// for "MULTI" must take 22, so the product match ignores letter case, needs the whole name and
// skips expired licences. Only 22's USERS moves.
TEST_F(RecordLicenceRequestTest, PicksACurrentLicenceOfTheProductOnly) {
  Raw(path_).Exec(
      "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, LICENSE_KEY, "
      "CONTROL, USERS) values "
      "(20, 'Multi', 'Gone', '2001-01-01 00:00:00.000', 'k20', 'c20', 0),"
      "(21, 'Multiple', 'Other', '2999-01-01 00:00:00.000', 'k21', 'c21', 0),"
      "(22, 'multi', 'Now', '2999-01-01 00:00:00.000', 'k22', 'c22', 0)");
  const auto handOut = RecordLicenceRequest(store_, MakeLicenceRequest("KNOWN", "u", "MULTI"));
  ASSERT_TRUE(handOut);
  EXPECT_EQ(handOut->licenseId, 22);
  EXPECT_EQ(handOut->reply, "Now;k22;c22");
  EXPECT_EQ(One("select USERS from LICENSES where LICENSE_ID=22"), "1");
  EXPECT_EQ(One("select sum(USERS) from LICENSES where LICENSE_ID in (20, 21)"), "0");
}

TEST_F(RecordLicenceRequestTest, FailureLeavesNoneOfTheRequestsWrites) {
  // An identifier outside 32 bits fails after the computer's row was written.
  Raw(path_).Exec(
      "insert into LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, LICENSE_KEY, "
      "CONTROL) values (1099511627776, 'Broken', 'Reg', '2999-01-01 00:00:00.000', 'k', 'c')");
  // The exception must undo the COMPUTERS row written before it, so nothing of this request stays.
  EXPECT_THROW(RecordLicenceRequest(store_, MakeLicenceRequest("NEW-PC", "u", "Broken")),
               std::exception);
  EXPECT_EQ(One("select count(*) from COMPUTERS where COMPUTER_NAME='NEW-PC'"), "0");
  EXPECT_EQ(One("select count(*) from LICENSE_ALLOCATION"), "0");
}

}  // namespace
}  // namespace ls

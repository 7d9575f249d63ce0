// USAGE_SUMMARY, the kept figures of the usage reports: keyed by the set of
// a product's licences, so a set that changes must not leave its old rows
// behind for ever.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/usage_report.h"
#include "storage_fixture.h"

namespace ls::storage::testing {
namespace {

class UsageSummaryTest : public StorageTest {
 protected:
  void AddLicence(int64_t id, const std::string& product) {
    Raw(path_).Exec("insert into LICENSES (LICENSE_ID, PRODUCT_NAME) values (" +
                    std::to_string(id) + ", '" + product + "')");
  }
  // The scope a report of the product asks for now.
  UsageScope ScopeOf(const std::string& product) {
    UsageScope scope;
    scope.all = product.empty();
    if (!scope.all) {
      for (const std::string& id : Raw(path_).Column(
               "select LICENSE_ID from LICENSES where upper(PRODUCT_NAME)=upper('" + product +
               "') order by LICENSE_ID"))
        scope.licenses.push_back(std::stoll(id));
    }
    return scope;
  }
  // The figures of `days` days of 2025 (28 a month), as a report keeps them.
  static std::vector<std::pair<DateTime, UsageFigures>> Days(int days) {
    std::vector<std::pair<DateTime, UsageFigures>> periods;
    for (int i = 0; i < days; ++i) {
      const DateTime day{2025, 1 + i / 28, 1 + i % 28};
      periods.push_back({day, {3, 2, 1}});
    }
    return periods;
  }
  int64_t Rows(const std::string& where = "1=1") {
    return std::stoll(Raw(path_).One("select count(*) from USAGE_SUMMARY where " + where));
  }
};

TEST_F(UsageSummaryTest, RowsOfASetNoProductHasAnyMoreGo) {
  AddLicence(1, "Alpha");
  AddLicence(50, "Beta");
  KeepUsageSummary(store_.adc, "day", ScopeOf("Beta"), Days(300));
  KeepUsageSummary(store_.adc, "day", ScopeOf(""), Days(300));
  // Add a licence, ask the product's report of the year by day: 30 times.
  for (int64_t round = 0; round < 30; ++round) {
    AddLicence(100 + round, round % 2 ? "alpha" : "ALPHA");
    const UsageScope scope = ScopeOf("Alpha");
    KeepUsageSummary(store_.adc, "day", scope, Days(300));
    SCOPED_TRACE(round);
    EXPECT_EQ(Rows("SCOPE='" + scope.Key() + "'"), 300);
    // Beta's and every product's stay, as they are still asked for.
    EXPECT_EQ(Rows(), 3 * 300);
  }
  // A product gone (its licence deleted): its rows go with the next figures
  // kept.
  Raw(path_).Exec("delete from LICENSES where LICENSE_ID=50");
  const DateTime monday{2025, 3, 3};
  KeepUsageSummary(store_.adc, "week", ScopeOf(""), {{monday, {1, 1, 1}}});
  EXPECT_EQ(Rows("SCOPE='50'"), 0);
  EXPECT_EQ(Rows(), 2 * 300 + 1);
  EXPECT_EQ(UsableScopeKeys(store_.adc), (std::set<std::string>{"*", ScopeOf("Alpha").Key()}));
}

TEST_F(UsageSummaryTest, TheTableIsCappedAndTheOldestPeriodsGoFirst) {
  AddLicence(1, "Alpha");
  KeepUsageSummary(store_.adc, "day", ScopeOf(""), Days(200), 120);
  EXPECT_EQ(Rows(), 120);
  // The newest 120 of the 200 days are those kept.
  const DateTime oldestKept{2025, 1 + 80 / 28, 1 + 80 % 28};
  EXPECT_EQ(Raw(path_).One("select min(PERIOD_START) from USAGE_SUMMARY"), oldestKept.ToStorage());
  const DateTime from{2025, 1, 1}, to{2026, 1, 1};
  EXPECT_EQ(ReadUsageSummary(store_.adc, "day", ScopeOf(""), from, to).size(), 120u);
}

}  // namespace
}  // namespace ls::storage::testing

// Which current licence a request takes once seats are counted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "licensing/seats.h"

namespace ls {
namespace {

// A candidate in a line: seats (0: no limit), whether the computer holds
// one, and how many computers hold one now.
struct Licence {
  int64_t seats;
  bool held;
  int64_t holders;
};

struct ChoiceCase {
  const char* name;
  std::vector<Licence> licences;
  std::optional<size_t> taken;
};

class ChooseSeatTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseSeatTest, TakesTheRightLicence) {
  const ChoiceCase& c = GetParam();
  std::vector<SeatCandidate> candidates;
  for (size_t i = 0; i < c.licences.size(); ++i)
    candidates.push_back({static_cast<int64_t>(100 + i), c.licences[i].seats, c.licences[i].held});
  std::vector<size_t> counted;
  const auto taken = ChooseSeat(candidates, [&](size_t i) {
    counted.push_back(i);
    return c.licences[i].holders;
  });
  EXPECT_EQ(taken, c.taken);
  // Holders are counted only for capped licences, and none after the one taken.
  for (const size_t i : counted) {
    EXPECT_GT(c.licences[i].seats, 0) << "counted an uncapped licence " << i;
    if (taken) {
      EXPECT_LE(i, *taken);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seats, ChooseSeatTest,
    ::testing::Values(
        ChoiceCase{"OneUncappedIsTakenAsEver", {{0, false, 0}}, 0},
        ChoiceCase{"FirstOfSeveralUncapped", {{0, false, 0}, {0, false, 0}}, 0},
        ChoiceCase{"FreeSeatIsTaken", {{3, false, 2}}, 0},
        ChoiceCase{"FullLicenceIsDenied", {{3, false, 3}}, std::nullopt},
        ChoiceCase{"MoreHoldersThanSeatsIsDenied", {{3, false, 5}}, std::nullopt},
        ChoiceCase{"HolderOfAFullLicenceIsServed", {{3, true, 3}}, 0},
        ChoiceCase{"HeldSeatComesBeforeAnEarlierUncapped", {{0, false, 0}, {3, true, 3}}, 1},
        ChoiceCase{"HeldSeatComesBeforeAnEarlierFreeSeat", {{3, false, 0}, {3, true, 1}}, 1},
        ChoiceCase{"UncappedComesBeforeAnEarlierFreeSeat", {{3, false, 0}, {0, false, 0}}, 1},
        ChoiceCase{"FullFirstLeadsToTheSecondOfThePool", {{2, false, 2}, {2, false, 1}}, 1},
        ChoiceCase{"WholePoolFullIsDenied", {{2, false, 2}, {2, false, 2}}, std::nullopt},
        ChoiceCase{"NoCandidateTakesNothing", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ls

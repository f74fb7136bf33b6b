#include "score_summary.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <iostream>
#include <sstream>
#include <vector>

#include "capture_output.h"

namespace {

std::string captureListing(const std::vector<double>& scores) {
  return captureOutput([&] { displayScores(scores.data(), static_cast<int>(scores.size())); });
}

TEST(DisplayScoresTest, GeneralNotation) {
  EXPECT_EQ("There are 3 scores.  The scores are: \n90\n85.5\n82.3457\n",
            captureListing({90, 85.5, 82.3456789}));
  EXPECT_EQ("There are 1 scores.  The scores are: \n-0\n", captureListing({-0.0}));
  EXPECT_EQ("There are 0 scores.  The scores are: \n", captureListing({}));
}

struct AverageCase {
  const char* name;
  std::vector<double> scores;
  double want;
};

// Each mean is the one double that the sum from the first score on, divided
// by the count, gives; where that sum overflows, the mean of the exact sum.
const AverageCase kAverageCases[] = {
    {"One", {42}, 42},
    {"Thirds", {70, 85, 92}, 247.0 / 3},
    {"Negative", {-5, 15}, 5},
    // 1e16 + 1 rounds back to 1e16, so only the order of the sum decides.
    {"SmallFirstIsLost", {1, 1e16, -1e16}, 0},
    {"SmallLastIsKept", {1e16, -1e16, 1}, 1.0 / 3},
    {"HundredLargest", std::vector<double>(100, DBL_MAX), DBL_MAX},
    {"HundredLeast", std::vector<double>(100, -DBL_MAX), -DBL_MAX},
    {"ThreeLargest", {DBL_MAX, DBL_MAX, DBL_MAX}, DBL_MAX},
    {"LargestMixed", {DBL_MAX, DBL_MAX, -DBL_MAX}, DBL_MAX / 3},
    {"LargestHalves", {DBL_MAX, DBL_MAX / 2}, DBL_MAX / 4 * 3},
    {"Subnormal", {1e-310, 1e-310}, 1e-310},
};

void PrintTo(const AverageCase& c, std::ostream* os) { *os << c.name; }

class CalculateAverageTest : public ::testing::TestWithParam<AverageCase> {};

TEST_P(CalculateAverageTest, Mean) {
  const AverageCase& c = GetParam();
  const double got = calculateAverage(c.scores.data(), static_cast<int>(c.scores.size()));
  EXPECT_EQ(c.want, got);
}

INSTANTIATE_TEST_SUITE_P(Cases, CalculateAverageTest, ::testing::ValuesIn(kAverageCases),
                         [](const auto& info) { return info.param.name; });

TEST(CalculateAverageDeathTest, EmptyTableExitsWithOne) {
  const double none[1] = {0};
  EXPECT_EXIT(calculateAverage(none, 0), ::testing::ExitedWithCode(1), "");
}

}  // namespace

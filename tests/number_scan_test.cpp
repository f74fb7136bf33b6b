#include "number_scan.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

namespace {

using namespace std::string_literals;

struct NumberCase {
  const char* name;
  std::string text;
  std::size_t taken;  // 0: not a number
  double value;
};

const NumberCase kNumberCases[] = {
    {"Integer", "90", 2, 90},
    {"Fraction", "85.5", 4, 85.5},
    {"LeadingPoint", ".5", 2, 0.5},
    {"TrailingPoint", "5.", 2, 5},
    {"Signs", "-3.25", 5, -3.25},
    {"PlusSign", "+.5", 3, 0.5},
    {"NegativeZero", "-0", 2, -0.0},
    {"Exponent", "85e+3", 5, 85000},
    {"UpperExponent", "1E-2", 4, 0.01},
    {"ExponentWithoutDigit", "85e", 2, 85},
    {"ExponentSignWithoutDigit", "85e+", 2, 85},
    {"ExponentThenText", "5e-x", 1, 5},
    {"Hex", "0x1A", 1, 0},
    {"TrailingText", "12abc", 2, 12},
    {"SecondPoint", "1.2.3", 3, 1.2},
    {"LeadingWhitespace", " \t\r\n\v\f7", 7, 7},
    {"Inf", "inf", 0, 0},
    {"Nan", "nan", 0, 0},
    {"SignAlone", "+", 0, 0},
    {"MinusAlone", "-", 0, 0},
    {"PointAlone", ".", 0, 0},
    {"SignPoint", "-.e5", 0, 0},
    {"DoubleSign", "--5", 0, 0},
    {"Empty", "", 0, 0},
    {"OnlyWhitespace", "   ", 0, 0},
    {"Word", "abc", 0, 0},
    {"NulStops",
     "4\0"
     "2"s,
     1, 4},
    {"NulFirst",
     "\0"
     "42"s,
     0, 0},
    {"TooLarge", "1e999", 0, 0},
    {"TooLargeNegative", "-1e999", 0, 0},
    {"FourHundredDigits", "1" + std::string(399, '0'), 0, 0},
    {"LongFraction", "0." + std::string(399, '0') + "1e400", 406, 1},

    // Text far longer than the digits kept: the value is still correctly
    // rounded, and only that rounding gets these right.
    {"TenThousandLeadingZeros", std::string(10000, '0') + "1", 10001, 1},
    {"FourHundredZerosAfterOne", "1" + std::string(400, '0'), 0, 0},
    {"FractionZerosThenExponent", "0." + std::string(400, '0') + "1e400", 407, 0.1},
    {"HalfwayRoundsToEven", "9007199254740993." + std::string(1000, '0'), 1017, 9007199254740992.0},
    {"PastHalfwayRoundsUp", "9007199254740993." + std::string(1000, '0') + "1", 1018,
     9007199254740994.0},
    {"PastHalfwayFarOut", "9007199254740993" + std::string(5000, '0') + "1e-5001", 5023,
     9007199254740994.0},
    {"LongExponentZeros", "25e" + std::string(10000, '0') + "1", 10004, 250},
    {"HugeExponent", "1e" + std::string(10000, '9'), 0, 0},
    {"TinyExponent", "1e-" + std::string(10000, '9'), 10003, 0},
    {"HugeExponentOfZero", "0e" + std::string(10000, '9'), 10002, 0},
    {"LongMantissaCancelsExponent", "1" + std::string(20000, '0') + "e-20000", 20008, 1},
    {"LongFractionCancelsExponent", "0." + std::string(20000, '0') + "3e20001", 20009, 3},
    {"Underflow", "1e-400", 6, 0},
    {"Subnormal", "1e-310", 6, 1e-310},
    {"Largest", "1.7976931348623157e308", 22, DBL_MAX},
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, TakesLongestNumberPrefix) {
  const NumberCase& c = GetParam();
  double value = -12345;
  EXPECT_EQ(c.taken, parseNumber(c.text.data(), c.text.size(), &value));
  if (c.taken > 0) {
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(std::signbit(c.value), std::signbit(value));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseNumberTest, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace

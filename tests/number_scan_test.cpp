#include "number_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "byte_runs.h"

namespace {

using namespace std::string_literals;

std::string zeros(std::size_t n) { return std::string(n, '0'); }

// m times 2 to the power -n written out in decimal: m times 5 to the power
// n, shifted n places right of the point. Halfway points between doubles are
// such numbers, with up to 768 significant digits.
std::string timesTwoToMinus(unsigned long long m, int n) {
  std::string digits;  // m * 5^k, least significant digit first
  for (; m > 0; m /= 10) digits += static_cast<char>('0' + m % 10);
  for (int k = 0; k < n; ++k) {
    int carry = 0;
    for (char& d : digits) {
      const int product = (d - '0') * 5 + carry;
      d = static_cast<char>('0' + product % 10);
      carry = product / 10;
    }
    if (carry > 0) digits += static_cast<char>('0' + carry);
  }
  std::reverse(digits.begin(), digits.end());
  return "0." + zeros(static_cast<std::size_t>(n) - digits.size()) + digits;
}

// The halfway point with the most significant digits: between the largest
// subnormal double and the least normal one.
const std::string kLongestHalfway = timesTwoToMinus((1ULL << 53) - 1, 1075);

// The same text with its last digit one less, just below the halfway point.
std::string justBelow(std::string text) {
  --text.back();
  return text;
}

// 1 and half the gap to the next double: exactly halfway between the two.
const std::string kOneAndHalfGap = "1.00000000000000011102230246251565404236316680908203125";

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

    // The deciding digit far past the 17th significant one, and a non-zero
    // digit anywhere among the digits past the kept ones.
    {"OneAndHalfGapRoundsToEven", kOneAndHalfGap, 55, 1},
    {"OneAndHalfGapAndMoreRoundsUp", kOneAndHalfGap + zeros(2000) + "1", 2056, 1.0000000000000002},
    {"DroppedDigitMidwayRoundsUp", kOneAndHalfGap + zeros(1000) + "1" + zeros(1000), 2056,
     1.0000000000000002},
    {"DroppedDigitFirstRoundsUp", "9007199254740993" + zeros(784) + "1" + zeros(200) + "e-985",
     1006, 9007199254740994.0},
    {"SmallestHalfwayRoundsToEven", timesTwoToMinus(1, 1075), 1077, 0},
    {"LongestHalfwayRoundsToEven", kLongestHalfway, 1077, DBL_MIN},
    {"JustBelowLongestHalfway", justBelow(kLongestHalfway), 1077, 2.2250738585072009e-308},
    {"SmallestHalfwayAndMoreRoundsUp", timesTwoToMinus(1, 1075) + zeros(100) + "1", 1178,
     4.9406564584124654e-324},

    // Exponents beyond a million against point shifts as long, and powers
    // of ten where only the full mantissa keeps the value in range.
    {"FractionShiftCancelsMillionExponent",
     "0." + zeros(1100000) + "9007199254740993" + zeros(10) + "1e1100016", 1100037,
     9007199254740994.0},
    {"IntegerShiftCancelsMillionExponent", "9007199254740993" + zeros(1100000) + "1e-1100001",
     1100026, 9007199254740994.0},
    {"FullMantissaSmallPower", "1" + zeros(799) + "e-1100", 806, 1e-301},
    {"FullMantissaLargePower", "1" + zeros(799) + "e-491", 805, 1e308},
    {"ExponentAtItsCap", "1e1" + zeros(17) + "7", 0, 0},
    // Exponents around where a 64-bit counter would overflow.
    {"EighteenDigitExponent", "1e" + std::string(18, '9'), 0, 0},
    {"NineteenDigitExponent", "1e" + std::string(19, '9'), 0, 0},
    {"TwentyDigitExponent", "1e" + std::string(20, '9'), 0, 0},
    {"NineteenDigitNegativeExponent", "1e-" + std::string(19, '9'), 22, 0},
    {"TwentyDigitNegativeExponent", "1e-" + std::string(20, '9'), 23, 0},
    {"NegativeExponentAtItsCap", "1e-1" + zeros(17) + "7", 22, 0},
    {"PowerPastMillion", "1e1000001", 0, 0},
    {"NegativePowerPastMillion", "-1e-1000001", 11, -0.0},
    {"SaturatedExponentAfterShift", "0." + zeros(10000) + "1e" + std::string(30, '9'), 0, 0},
    {"SaturatedNegativeExponent", "123e-" + std::string(30, '9'), 35, 0},

    // A run of digits ends at the first byte that is no digit.
    {"DroppedDigitsThenColon", "0.1" + zeros(900) + ":5", 903, 0.1},
    {"ExponentPastCapThenColon", "1e-" + std::string(30, '9') + ":", 33, 0},
    {"DroppedDigitsThenSlash", "0.1" + zeros(900) + "/5", 903, 0.1},

    // Bytes of 0x80 and above are text, never whitespace nor the end.
    {"HighByteEnds", "7\xff", 1, 7},
    {"HighByteFirst",
     "\xff"
     "7",
     0, 0},
    {"NoBreakSpaceIsNoBlank",
     "\xa0"
     "7",
     0, 0},
    {"NextLineIsNoBlank",
     "\x85"
     "7",
     0, 0},

    {"Underflow", "1e-400", 6, 0},
    {"Subnormal", "1e-310", 6, 1e-310},
    {"Largest", "1.7976931348623157e308", 22, DBL_MAX},
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

// A scan of a text handed over in parts, as reads hand it over: the first
// part of its own size, if given, the others of chunk bytes.
struct PartsRead {
  bool accepted = false;
  double value = 0;
  std::size_t taken = 0;  // the characters of the number, whitespace included
  std::string rest;       // what follows where the scan stopped
  bool ended = false;     // the scan took every part to the end
};

PartsRead scanInParts(const std::string& text, std::size_t chunk, std::size_t first = 0) {
  NumberScan scan;
  PartsRead read;
  const char* const begin = text.data();
  const char* stop = begin + text.size();
  read.ended = true;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(at == 0 && first > 0 ? first : chunk, text.size() - at);
    const char* const partEnd = begin + at + n;
    const char* const stopped = scanNumberText(&scan, begin + at, partEnd);
    if (stopped != partEnd) {
      stop = stopped;
      read.ended = false;
      break;
    }
    at += n;
  }
  read.rest = text.substr(static_cast<std::size_t>(stop - begin));
  read.accepted = finishNumberScan(scan, &read.value);
  read.taken = text.size() - read.rest.size() - static_cast<std::size_t>(scan.lookAhead);
  return read;
}

TEST_P(ParseNumberTest, TakesLongestNumberPrefix) {
  const NumberCase& c = GetParam();
  const PartsRead read = scanInParts(c.text, c.text.size() + 1);
  EXPECT_EQ(c.taken > 0, read.accepted);
  if (c.taken > 0) {
    EXPECT_EQ(c.taken, read.taken);
    EXPECT_EQ(c.value, read.value);
    EXPECT_EQ(std::signbit(c.value), std::signbit(read.value));
  }
}

constexpr std::size_t kWhole = std::size_t{1} << 30;

// Parts of every size that matters to the scanner: a byte at a time, odd
// sizes, its steps of 16 and 512 bytes and its plain chunk of 256 with one
// either side, and all at once.
const std::size_t kChunks[] = {1, 2, 3, 7, 15, 16, 17, 255, 256, 257, 511, 512, 513, 40000, kWhole};

// Checks a read of the case's text against the scan of it whole.
void expectReadAs(const NumberCase& c, const PartsRead& read) {
  EXPECT_EQ(c.taken > 0, read.accepted);
  EXPECT_EQ(read.rest, c.text.substr(c.text.size() - read.rest.size()));
  if (c.taken > 0) {
    EXPECT_EQ(c.taken, read.taken);
    EXPECT_EQ(c.value, read.value);
    EXPECT_EQ(std::signbit(c.value), std::signbit(read.value));
  }
  EXPECT_EQ(read.rest.empty(), read.ended);
}

// A text handed over in parts is scanned as the whole text is, and the
// scan stops at the same byte.
TEST_P(ParseNumberTest, SameInParts) {
  const NumberCase& c = GetParam();
  for (const std::size_t chunk : kChunks) {
    if (chunk < 16 && c.text.size() > 100000) continue;  // slow, and no other path
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    expectReadAs(c, scanInParts(c.text, chunk));
  }
}

// The kind of a byte, as the runs that the scanner takes see it.
int kindOf(char c) {
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 0;
  if (c == '0') return 1;
  return c >= '1' && c <= '9' ? 2 : 3;
}

// And so it is where the text splits at any point near the end of a run of
// one kind of byte, within 17 bytes either side.
TEST_P(ParseNumberTest, SameAtEverySplitNearARunEnd) {
  const NumberCase& c = GetParam();
  const std::size_t reach = c.text.size() > 100000 ? 1 : 17;
  for (std::size_t end = 1; end < c.text.size(); ++end) {
    if (kindOf(c.text[end]) == kindOf(c.text[end - 1])) continue;
    for (std::size_t split = end > reach ? end - reach : 1;
         split <= std::min(end + reach, c.text.size()); ++split) {
      SCOPED_TRACE("split after " + std::to_string(split));
      expectReadAs(c, scanInParts(c.text, kWhole, split));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseNumberTest, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return info.param.name; });

// Runs of one kind that end just before, at and just after the ends of the
// scanner's steps and chunks, and of the reads of a window: whitespace,
// leading zeros, fraction zeros that shift the point, and digits past the
// kept ones, scanned as strtod reads them.
TEST(ScanNumberTextTest, RunsAcrossSteps) {
  std::vector<std::size_t> lengths = {255, 256, 257, 511, 512, 513};
  for (std::size_t block = 16; block <= 32768; block *= 2)
    for (const std::size_t end : {block, 2 * block - 16})
      lengths.insert(lengths.end(), {end - 1, end, end + 1});
  for (const std::size_t end : {65520, 98288}) lengths.insert(lengths.end(), {end - 1, end + 1});
  std::string digits;
  while (digits.size() < 100000) digits += "1234567890";
  std::string blanks;
  while (blanks.size() < 100000) blanks += " \t\n\v\f\r";
  for (const std::size_t n : lengths) {
    const std::string texts[] = {
        std::string(n, ' ') + "5 ",
        blanks.substr(0, n) + "-5\n",
        zeros(n) + "7 ",
        "-0." + zeros(n) + "25e" + std::to_string(n + 2) + "x",
        "9007199254740993" + zeros(800 + n) + "1e-" + std::to_string(801 + n) + "\n",
        "9007199254740993" + zeros(800 + n) + "e-" + std::to_string(800 + n) + "\n",
        "1." + digits.substr(0, 800 + n) + "e" + zeros(n) + "2 ",
        "3e" + zeros(n) + "2 ",
    };
    for (const std::string& text : texts) {
      const double value = std::strtod(text.c_str(), nullptr);
      for (const std::size_t chunk : kChunks) {
        if (chunk < 16 && n > 20000) continue;  // slow
        SCOPED_TRACE(std::to_string(n) + " long, chunks of " + std::to_string(chunk));
        const PartsRead read = scanInParts(text, chunk);
        EXPECT_TRUE(read.accepted);
        EXPECT_EQ(value, read.value);
        EXPECT_EQ(text.substr(text.size() - 1), read.rest);
        EXPECT_FALSE(read.ended);
      }
    }
  }
}

// The end of the parts ends a number as well as any other character does,
// and an input of only whitespace holds no number.
TEST(ScanNumberTextTest, EndOfInput) {
  for (const std::size_t chunk : kChunks) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    const PartsRead number = scanInParts("  85e", chunk);
    EXPECT_TRUE(number.accepted);
    EXPECT_EQ(85, number.value);
    EXPECT_TRUE(number.ended);
    EXPECT_EQ("", number.rest);

    const PartsRead blanks = scanInParts(std::string(5000, ' '), chunk);
    EXPECT_FALSE(blanks.accepted);
    EXPECT_TRUE(blanks.ended);
  }
}

// Where a run ends, as the plain loop finds it byte by byte.
const char* plainRunEnd(ByteRun run, const char* p, const char* end) {
  for (; p < end; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    const bool in = run == ByteRun::kBlanks  ? b == ' ' || (b >= '\t' && b <= '\r')
                    : run == ByteRun::kZeros ? b == '0'
                                             : b >= '0' && b <= '9';
    if (!in) break;
  }
  return p;
}

// The fast runs and the plain ones stop at the same byte: every byte value
// ending a run at every place of two steps of 512 bytes (every 37th past
// the first 140), and random texts made mostly of runs, at every alignment.
TEST(SkipRunTest, FastAndPlainAgree) {
  const ByteRun runs[] = {ByteRun::kBlanks, ByteRun::kZeros, ByteRun::kDigits};
  const char inRun[] = {' ', '0', '5'};
  for (int r = 0; r < 3; ++r) {
    for (int value = 0; value < 256; ++value) {
      for (std::size_t at = 0; at < 1100; at += (at < 140 ? 1 : 37)) {
        std::string text(1100, inRun[r]);
        text[at] = static_cast<char>(value);
        const char* begin = text.data();
        const char* end = begin + text.size();
        const char* expected = plainRunEnd(runs[r], begin, end);
        ASSERT_EQ(expected, skipRun(runs[r], begin, end)) << r << " " << value << " " << at;
        ASSERT_EQ(expected, skipRunPlain(runs[r], begin, end)) << r << " " << value << " " << at;
      }
    }
  }
  std::mt19937 random(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same texts each run
  const std::string alphabet = "    \t\n\r\v\f00000123456789\x08\x0e/:x\xff";
  for (int t = 0; t < 3000; ++t) {
    std::string text;
    const std::size_t length = random() % 2000;
    while (text.size() < length) {
      const char c = alphabet[random() % alphabet.size()];
      text.append(1 + random() % 200, c);  // mostly runs of one byte
      if (random() % 3 == 0) text += alphabet[random() % alphabet.size()];
    }
    const std::size_t from = random() % 16;
    if (from > text.size()) continue;
    for (const ByteRun run : runs) {
      const char* begin = text.data() + from;
      const char* end = text.data() + text.size();
      const char* expected = plainRunEnd(run, begin, end);
      EXPECT_EQ(expected - begin, skipRun(run, begin, end) - begin);
      EXPECT_EQ(expected - begin, skipRunPlain(run, begin, end) - begin);
    }
  }
}

}  // namespace

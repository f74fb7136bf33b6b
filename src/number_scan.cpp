#include "number_scan.h"

#include <charconv>
#include <system_error>

#include "byte_runs.h"

namespace {

// Past this power of ten any kept digits overflow or underflow, so larger
// powers need not be told apart.
constexpr long long kPowerLimit = 1000000;

// An exponent stops growing here, far beyond any scale that a readable
// amount of text can give, and far below where the sum of the two overflows.
constexpr long long kExponentCap = 100000000000000000;

// The whole number grammar: the state after character c.
Scan advance(Scan state, int c) {
  const bool digit = isDigit(c);
  const bool sign = c == '+' || c == '-';
  const bool exponent = c == 'e' || c == 'E';
  switch (state) {
    case Scan::kStart:
      if (sign) return Scan::kSign;
      [[fallthrough]];
    case Scan::kSign:
      if (digit) return Scan::kInteger;
      if (c == '.') return Scan::kLoosePoint;
      break;
    case Scan::kInteger:
      if (digit) return Scan::kInteger;
      if (c == '.') return Scan::kFraction;
      if (exponent) return Scan::kExponent;
      break;
    case Scan::kLoosePoint:
      if (digit) return Scan::kFraction;
      break;
    case Scan::kFraction:
      if (digit) return Scan::kFraction;
      if (exponent) return Scan::kExponent;
      break;
    case Scan::kExponent:
      if (sign) return Scan::kExpSign;
      [[fallthrough]];
    case Scan::kExpSign:
    case Scan::kExpDigits:
      if (digit) return Scan::kExpDigits;
      break;
    case Scan::kRejected:
      break;
  }
  return Scan::kRejected;
}

// A whole number: its text stands among digits, where a digit changes no
// state.
bool isWhole(Scan state) {
  return state == Scan::kInteger || state == Scan::kFraction || state == Scan::kExpDigits;
}

// Takes the digits at the start of text[0..length) into a scan that stands
// among digits, where they change no state; returns how many it took. Long
// number texts are mostly such digits, so they are taken a run at a time,
// the scan's counters held in locals.
std::size_t takeDigits(NumberScan* scan, const char* text, std::size_t length) {
  const char* p = text;
  const char* const end = text + length;
  if (scan->state == Scan::kExpDigits) {
    long long exponent = scan->exponent;
    if (exponent == 0) p = skipRun(ByteRun::kZeros, p, end);
    for (; p < end && isDigit(*p) && exponent < kExponentCap; ++p)
      exponent = exponent * 10 + (*p - '0');
    // Past the cap no digit changes it.
    if (exponent >= kExponentCap) p = skipRun(ByteRun::kDigits, p, end);
    scan->exponent = exponent;
    return static_cast<std::size_t>(p - text);
  }
  const bool inFraction = scan->state == Scan::kFraction;
  int count = scan->digitCount;
  long long scale = scan->scale;
  if (count == 0) {
    // Leading zeros are no significant digits; after the point they move it.
    const char* zeros = p;
    p = skipRun(ByteRun::kZeros, p, end);
    if (inFraction) scale -= p - zeros;
  }
  for (; count < kKeptDigits && p < end && isDigit(*p); ++p) {
    scan->digits[count++] = *p;
    if (inFraction) --scale;
  }
  if (count == kKeptDigits) {
    // The digits past the kept ones tell only whether any is not 0, and,
    // before the point, move it.
    const char* dropped = p;
    p = skipRun(ByteRun::kDigits, p, end);
    if (!inFraction) scale += p - dropped;
    if (!scan->droppedNonZero) scan->droppedNonZero = skipRun(ByteRun::kZeros, dropped, p) != p;
  }
  scan->digitCount = count;
  scan->scale = scale;
  return static_cast<std::size_t>(p - text);
}

// Moves the scan to its state after character c, keeping a sign; false
// when c cannot extend the text. A digit is then taken by takeDigits.
bool takeCharacter(NumberScan* scan, int c) {
  if (isDigit(c) && isWhole(scan->state)) return true;
  const Scan next = advance(scan->state, c);
  if (next == Scan::kRejected) return false;
  if (next == Scan::kSign) scan->negative = c == '-';
  if (next == Scan::kExpSign) scan->exponentNegative = c == '-';
  scan->state = next;
  scan->lookAhead = isWhole(next) ? 0 : scan->lookAhead + 1;
  return true;
}

}  // namespace

bool finishNumberScan(const NumberScan& scan, double* value) {
  const bool hasExponent = scan.state == Scan::kExpDigits;
  if (!isWhole(scan.state) && scan.state != Scan::kExponent && scan.state != Scan::kExpSign)
    return false;
  if (scan.digitCount == 0) {
    *value = scan.negative ? -0.0 : 0.0;
    return true;
  }
  long long power = scan.scale;
  if (hasExponent) power += scan.exponentNegative ? -scan.exponent : scan.exponent;
  if (power > kPowerLimit) power = kPowerLimit;
  if (power < -kPowerLimit) power = -kPowerLimit;

  // The kept digits, a final 1 standing for any non-zero dropped ones, and
  // the power of ten: from_chars rounds that text as it would the whole
  // number, and tells a value out of range.
  char text[kKeptDigits + 32];
  int n = 0;
  if (scan.negative) text[n++] = '-';
  for (int i = 0; i < scan.digitCount; ++i) text[n++] = scan.digits[i];
  if (scan.droppedNonZero) {
    text[n++] = '1';
    --power;
  }
  text[n++] = 'e';
  // Room is certain: the power has at most 8 characters.
  const char* const end = std::to_chars(text + n, text + sizeof text, power).ptr;
  double converted = 0.0;
  if (std::from_chars(text, end, converted).ec == std::errc::result_out_of_range) {
    // The first digit is not 0, so the value's size shows in the power:
    // too large for a double is no number, too small is zero.
    if (power + scan.digitCount > 0) return false;
    converted = scan.negative ? -0.0 : 0.0;
  }
  *value = converted;
  return true;
}

const char* scanNumberText(NumberScan* scan, const char* p, const char* end) {
  while (p < end) {
    if (scan->state == Scan::kStart) {
      p = skipRun(ByteRun::kBlanks, p, end);
      if (p == end) break;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!takeCharacter(scan, c)) return p;
    if (isDigit(c))
      p += takeDigits(scan, p, static_cast<std::size_t>(end - p));  // it and the digits after it
    else
      ++p;
  }
  return end;
}

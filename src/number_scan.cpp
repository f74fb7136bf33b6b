#include "number_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// Past this power of ten any kept digits overflow or underflow, so larger
// powers need not be told apart.
constexpr long long kPowerLimit = 1000000;

// An exponent stops growing here, far beyond any scale that a readable
// amount of text can give, and far below where the sum of the two overflows.
constexpr long long kExponentCap = 100000000000000000;

bool isDigit(int c) { return c >= '0' && c <= '9'; }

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

bool isWhole(Scan state) {
  return state == Scan::kInteger || state == Scan::kFraction || state == Scan::kExpDigits;
}

// A mantissa digit; inFraction when it follows the point.
void addDigit(NumberScan* scan, char digit, bool inFraction) {
  if (scan->digitCount == 0 && digit == '0') {
    // A leading zero is no significant digit; after the point it moves it.
    if (inFraction) --scan->scale;
  } else if (scan->digitCount < kKeptDigits) {
    scan->digits[scan->digitCount++] = digit;
    if (inFraction) --scan->scale;
  } else {
    if (digit != '0') scan->droppedNonZero = true;
    if (!inFraction) ++scan->scale;
  }
}

}  // namespace

bool isWhitespace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool extendNumberScan(NumberScan* scan, int c) {
  const Scan next = advance(scan->state, c);
  if (next == Scan::kRejected) return false;
  const char ch = static_cast<char>(c);
  if (next == Scan::kSign) {
    scan->negative = ch == '-';
  } else if (next == Scan::kExpSign) {
    scan->exponentNegative = ch == '-';
  } else if (next == Scan::kExpDigits) {
    if (scan->exponent < kExponentCap) scan->exponent = scan->exponent * 10 + (ch - '0');
  } else if (isDigit(c)) {
    addDigit(scan, ch, next == Scan::kFraction);
  }
  scan->state = next;
  scan->pending = isWhole(next) ? 0 : scan->pending + 1;
  return true;
}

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
  // the power of ten: strtod rounds that text as it would the whole number.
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
  *std::to_chars(text + n, text + sizeof text - 1, power).ptr = '\0';
  const double converted = std::strtod(text, nullptr);
  if (std::isinf(converted)) return false;
  *value = converted;
  return true;
}

std::size_t parseNumber(const char* text, std::size_t length, double* value) {
  std::size_t start = 0;
  while (start < length && isWhitespace(static_cast<unsigned char>(text[start]))) ++start;
  NumberScan scan;
  std::size_t end = start;
  while (end < length && extendNumberScan(&scan, static_cast<unsigned char>(text[end]))) ++end;
  if (!finishNumberScan(scan, value)) return 0;
  return end - static_cast<std::size_t>(scan.pending);
}

#include "number_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <istream>

namespace {

// Past this power of ten any kept digits overflow or underflow, so larger
// powers need not be told apart.
constexpr long long kPowerLimit = 1000000;

// An exponent stops growing here, far beyond any scale that a readable
// amount of text can give, and far below where the sum of the two overflows.
constexpr long long kExponentCap = 100000000000000000;

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Whitespace before a number.
bool isWhitespace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // \t \n \v \f \r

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

bool isAmongDigits(Scan state) {
  return state == Scan::kInteger || state == Scan::kFraction || state == Scan::kExpDigits;
}

// Takes the digits at the start of text[0..length) into a scan that stands
// among digits, where they change no state; returns how many it took. Long
// number texts are mostly such runs, so they are taken a run at a time.
std::size_t takeDigits(NumberScan* scan, const char* text, std::size_t length) {
  std::size_t i = 0;
  if (scan->state == Scan::kExpDigits) {
    long long exponent = scan->exponent;
    for (; i < length && isDigit(text[i]); ++i)
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[i] - '0');
    scan->exponent = exponent;
    return i;
  }
  const bool inFraction = scan->state == Scan::kFraction;
  int count = scan->digitCount;
  long long scale = scan->scale;
  bool droppedNonZero = scan->droppedNonZero;
  for (; i < length && isDigit(text[i]); ++i) {
    const char digit = text[i];
    if (count == 0 && digit == '0') {
      // A leading zero is no significant digit; after the point it moves it.
      if (inFraction) --scale;
    } else if (count < kKeptDigits) {
      scan->digits[count++] = digit;
      if (inFraction) --scale;
    } else {
      droppedNonZero = droppedNonZero || digit != '0';
      if (!inFraction) ++scale;
    }
  }
  scan->digitCount = count;
  scan->scale = scale;
  scan->droppedNonZero = droppedNonZero;
  return i;
}

// Takes character c into the scan; false when it cannot extend the text.
bool extend(NumberScan* scan, int c) {
  const char ch = static_cast<char>(c);
  if (isDigit(c) && isAmongDigits(scan->state)) {
    takeDigits(scan, &ch, 1);
    return true;
  }
  const Scan next = advance(scan->state, c);
  if (next == Scan::kRejected) return false;
  if (next == Scan::kSign) scan->negative = ch == '-';
  if (next == Scan::kExpSign) scan->exponentNegative = ch == '-';
  scan->state = next;
  if (isDigit(c)) takeDigits(scan, &ch, 1);
  scan->pending = isWhole(next) ? 0 : scan->pending + 1;
  return true;
}

constexpr int kEnd = std::char_traits<char>::eof();

// Reads a stream through a block of its buffered bytes, so that a long text
// is scanned at memory speed, and hands back what the read did not use. The
// bytes are copied out of the stream buffer only while they are in it, so
// the copy cannot refill it (a refill goes through the istream, which turns
// a read error into its state where the buffer alone would throw), and
// stepping back over them cannot fail. Blocks grow from a few bytes, so
// what is handed back stays small beside what was used.
struct ByteReader {
  std::istream* in = nullptr;
  char block[4096];
  std::size_t size = 0;   // bytes in the block
  std::size_t taken = 0;  // bytes of the block used
  std::size_t grow = 16;  // the next block's most bytes
};

// Fills the block with the bytes that follow; false at the end of input.
bool refill(ByteReader* reader) {
  std::istream& in = *reader->in;
  reader->size = 0;
  reader->taken = 0;
  if (in.peek() == kEnd) return false;
  const std::streamsize held = in.rdbuf()->in_avail();
  if (held > 0) {
    const std::size_t n = std::min(static_cast<std::size_t>(held), reader->grow);
    reader->size =
        static_cast<std::size_t>(in.rdbuf()->sgetn(reader->block, static_cast<std::streamsize>(n)));
  } else {
    // A stream without a buffer gives a byte at a time.
    reader->block[0] = static_cast<char>(in.get());
    reader->size = 1;
  }
  reader->grow = std::min(reader->grow * 2, sizeof reader->block);
  return true;
}

// The next byte without taking it, or kEnd.
int peekByte(ByteReader* reader) {
  if (reader->taken == reader->size && !refill(reader)) return kEnd;
  return static_cast<unsigned char>(reader->block[reader->taken]);
}

// Takes the byte that peekByte returned, and returns the one after it.
int nextByte(ByteReader* reader) {
  ++reader->taken;
  return peekByte(reader);
}

// Hands the bytes of the block that the read did not use back to the stream.
void handBack(ByteReader* reader) {
  for (std::size_t n = reader->size - reader->taken; n > 0; --n) reader->in->rdbuf()->sungetc();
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

bool readNumberText(std::istream& in, NumberScan* scan, bool* ended) {
  ByteReader reader;
  reader.in = &in;
  int c = peekByte(&reader);
  while (isWhitespace(c)) c = nextByte(&reader);
  while (c != kEnd && extend(scan, c)) {
    ++reader.taken;
    if (isAmongDigits(scan->state))
      reader.taken += takeDigits(scan, reader.block + reader.taken, reader.size - reader.taken);
    c = peekByte(&reader);
  }
  handBack(&reader);
  *ended = c == kEnd;
  return scan->state != Scan::kStart || c != kEnd;
}

std::size_t parseNumber(const char* text, std::size_t length, double* value) {
  std::size_t start = 0;
  while (start < length && isWhitespace(static_cast<unsigned char>(text[start]))) ++start;
  NumberScan scan;
  std::size_t end = start;
  while (end < length && extend(&scan, static_cast<unsigned char>(text[end]))) ++end;
  if (!finishNumberScan(scan, value)) return 0;
  return end - static_cast<std::size_t>(scan.pending);
}

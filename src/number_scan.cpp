#include "number_scan.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <system_error>

namespace {

// Past this power of ten any kept digits overflow or underflow, so larger
// powers need not be told apart.
constexpr long long kPowerLimit = 1000000;

// An exponent stops growing here, far beyond any scale that a readable
// amount of text can give, and far below where the sum of the two overflows.
constexpr long long kExponentCap = 100000000000000000;

constexpr int kEnd = std::char_traits<char>::eof();

// What ends a run of each kind: a byte that is not whitespace (a blank or
// \t \n \v \f \r), not a 0, not a digit. Each is a byte's flag, 1 or 0.
unsigned char notBlank(unsigned char b) {
  return (b != ' ') & (static_cast<unsigned char>(b - '\t') > '\r' - '\t');
}
unsigned char notZero(unsigned char b) { return b != '0'; }
unsigned char notDigit(unsigned char b) { return static_cast<unsigned char>(b - '0') > 9; }

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Whitespace before a number; c is a byte or kEnd.
bool isWhitespace(int c) { return c != kEnd && notBlank(static_cast<unsigned char>(c)) == 0; }

// ---- Runs of one kind of byte ----

// Long texts are mostly runs of one kind of byte: whitespace, leading zeros,
// digits past the kept ones, exponent digits. They are taken a chunk at a
// step: the test of a chunk has no early exit, so that the compiler tests
// all its bytes at once with vector instructions, and only the chunk where
// the run ends is gone through a byte at a time.
constexpr std::size_t kChunk = 256;

template <unsigned char (*ends)(unsigned char)>
bool isWholeRun(const char* chunk) {
  unsigned char ended = 0;
  for (std::size_t i = 0; i < kChunk; ++i) ended |= ends(static_cast<unsigned char>(chunk[i]));
  return ended == 0;
}

// Where the run of bytes that do not end it stops, from p up to end.
template <unsigned char (*ends)(unsigned char)>
const char* skipRun(const char* p, const char* end) {
  while (static_cast<std::size_t>(end - p) >= kChunk && isWholeRun<ends>(p)) p += kChunk;
  while (p < end && ends(static_cast<unsigned char>(*p)) == 0) ++p;
  return p;
}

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
    if (exponent == 0) p = skipRun<notZero>(p, end);
    for (; p < end && isDigit(*p) && exponent < kExponentCap; ++p)
      exponent = exponent * 10 + (*p - '0');
    // Past the cap no digit changes it.
    if (exponent >= kExponentCap) p = skipRun<notDigit>(p, end);
    scan->exponent = exponent;
    return static_cast<std::size_t>(p - text);
  }
  const bool inFraction = scan->state == Scan::kFraction;
  int count = scan->digitCount;
  long long scale = scan->scale;
  if (count == 0) {
    // Leading zeros are no significant digits; after the point they move it.
    const char* zeros = p;
    p = skipRun<notZero>(p, end);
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
    p = skipRun<notDigit>(p, end);
    if (!inFraction) scale += p - dropped;
    if (!scan->droppedNonZero) scan->droppedNonZero = skipRun<notZero>(dropped, p) != p;
  }
  scan->digitCount = count;
  scan->scale = scale;
  return static_cast<std::size_t>(p - text);
}

// Moves the scan to its state after character c, keeping a sign; false
// when c cannot extend the text. A digit is then taken by takeDigits.
bool enter(NumberScan* scan, int c) {
  if (isDigit(c) && isWhole(scan->state)) return true;
  const Scan next = advance(scan->state, c);
  if (next == Scan::kRejected) return false;
  if (next == Scan::kSign) scan->negative = c == '-';
  if (next == Scan::kExpSign) scan->exponentNegative = c == '-';
  scan->state = next;
  scan->pending = isWhole(next) ? 0 : scan->pending + 1;
  return true;
}

// Takes character c into the scan; false when it cannot extend the text.
bool extend(NumberScan* scan, int c) {
  if (!enter(scan, c)) return false;
  const char digit = static_cast<char>(c);
  if (isDigit(c)) takeDigits(scan, &digit, 1);
  return true;
}

// Reads a stream through a block of its buffered bytes, so that a long text
// is scanned at memory speed, and hands back what the read did not use. The
// bytes are copied out of the stream buffer only while they are in it, so
// the copy cannot refill it (a refill goes through the istream, which turns
// a read error into its state where the buffer alone would throw), and
// stepping back over them cannot fail. Blocks grow from a few bytes, so
// what is handed back stays small beside what was used, to 32 KiB, which
// the processor's nearest cache holds while the block is scanned.
struct ByteReader {
  std::istream* in = nullptr;
  char block[std::size_t{32} << 10];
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

// Takes the run of bytes that ends at a byte ends flags, block after block;
// returns that byte, or kEnd.
template <unsigned char (*ends)(unsigned char)>
int takeRun(ByteReader* reader) {
  for (;;) {
    const char* from = reader->block + reader->taken;
    reader->taken +=
        static_cast<std::size_t>(skipRun<ends>(from, reader->block + reader->size) - from);
    const int c = peekByte(reader);
    if (c == kEnd || ends(static_cast<unsigned char>(c)) != 0) return c;
  }
}

// Takes the digits that follow into a scan that stands among digits, block
// after block; returns the byte after them, or kEnd.
int takeDigitRun(NumberScan* scan, ByteReader* reader) {
  for (;;) {
    reader->taken += takeDigits(scan, reader->block + reader->taken, reader->size - reader->taken);
    const int c = peekByte(reader);
    if (!isDigit(c)) return c;
  }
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

bool readNumberText(std::istream& in, NumberScan* scan, bool* ended) {
  ByteReader reader;
  reader.in = &in;
  int c = takeRun<notBlank>(&reader);
  while (c != kEnd && enter(scan, c)) {
    if (isDigit(c)) {
      c = takeDigitRun(scan, &reader);  // this digit and those after it
    } else {
      ++reader.taken;
      c = peekByte(&reader);
    }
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

#include "number_scan.h"

#include <charconv>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Past this power of ten any kept digits overflow or underflow, so larger
// powers need not be told apart.
constexpr long long kPowerLimit = 1000000;

// An exponent stops growing here, far beyond any scale that a readable
// amount of text can give, and far below where the sum of the two overflows.
constexpr long long kExponentCap = 100000000000000000;

// What ends a run of each kind: a byte that is not whitespace (a blank or
// \t \n \v \f \r), not a 0, not a digit. Each is a byte's flag, 1 or 0.
unsigned char notBlank(unsigned char b) {
  return (b != ' ') & (static_cast<unsigned char>(b - '\t') > '\r' - '\t');
}
unsigned char notZero(unsigned char b) { return b != '0'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
unsigned char notDigit(unsigned char b) { return !isDigit(b); }

// ---- Runs of one kind of byte ----

// The plain loop: a chunk at a step, whose test has no early exit, so that
// the compiler tests its bytes at once with what vector instructions the
// machine has; only the chunk where the run ends is gone through a byte at
// a time.
constexpr std::size_t kChunk = 256;

template <unsigned char (*ends)(unsigned char)>
const char* skipPlain(const char* p, const char* end) {
  while (static_cast<std::size_t>(end - p) >= kChunk) {
    unsigned char ended = 0;
    for (std::size_t i = 0; i < kChunk; ++i) ended |= ends(static_cast<unsigned char>(p[i]));
    if (ended != 0) break;
    p += kChunk;
  }
  while (p < end && ends(static_cast<unsigned char>(*p)) == 0) ++p;
  return p;
}

#if defined(__SSE2__)
// Sixteen bytes at once. Spaces alone are a run of their own here: a run
// of blanks is mostly spaces, which are tested more cheaply.
enum class Lanes { kSpaces, kBlanks, kZeros, kDigits };

// Each lane's measure of how far its byte is from the run: 0 for a space,
// a blank or a 0; up to 9 for a digit (b - '0'). Measures are folded
// together, a whole step of them, before one test.
template <Lanes run>
__m128i measure(__m128i bytes) {
  if constexpr (run == Lanes::kSpaces) return _mm_xor_si128(bytes, _mm_set1_epi8(' '));
  if constexpr (run == Lanes::kZeros) return _mm_xor_si128(bytes, _mm_set1_epi8('0'));
  if constexpr (run == Lanes::kDigits) return _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i notControl =
      _mm_subs_epu8(_mm_sub_epi8(bytes, _mm_set1_epi8('\t')), _mm_set1_epi8('\r' - '\t'));
  return _mm_min_epu8(measure<Lanes::kSpaces>(bytes), notControl);
}

template <Lanes run>
__m128i fold(__m128i a, __m128i b) {
  if constexpr (run == Lanes::kDigits) return _mm_max_epu8(a, b);
  return _mm_or_si128(a, b);
}

// The lanes whose measure is in the run, as bits.
template <Lanes run>
int inRun(__m128i measured) {
  if constexpr (run == Lanes::kDigits) measured = _mm_subs_epu8(measured, _mm_set1_epi8(9));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(measured, _mm_setzero_si128()));
}

__m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// A step of the loop: all 512 bytes at p are tested, their lanes folded,
// and one test tells whether all are in the run.
constexpr std::ptrdiff_t kStep = 512;

template <Lanes run>
bool allInRun(const char* p) {
  const auto at = [p](int offset) { return measure<run>(load(p + offset)); };
  const auto four = [&at](int offset) {
    return fold<run>(fold<run>(at(offset), at(offset + 16)),
                     fold<run>(at(offset + 32), at(offset + 48)));
  };
  const auto sixteen = [&four](int offset) {
    return fold<run>(fold<run>(four(offset), four(offset + 64)),
                     fold<run>(four(offset + 128), four(offset + 192)));
  };
  return inRun<run>(fold<run>(sixteen(0), sixteen(256))) == 0xffff;
}

// Where the run ends: a step at a time, then 16 bytes, then the rest a
// byte at a time.
template <Lanes run, unsigned char (*ends)(unsigned char)>
const char* skipSse2(const char* p, const char* end) {
  if constexpr (run == Lanes::kBlanks)
    while (end - p >= kStep && allInRun<Lanes::kSpaces>(p)) p += kStep;
  while (end - p >= kStep && allInRun<run>(p)) p += kStep;
  for (; end - p >= 16; p += 16) {
    const int in = inRun<run>(measure<run>(load(p)));
    if (in != 0xffff) return p + __builtin_ctz(static_cast<unsigned>(~in));
  }
  while (p < end && ends(static_cast<unsigned char>(*p)) == 0) ++p;
  return p;
}
#endif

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
    if (!enter(scan, c)) return p;
    if (isDigit(c))
      p += takeDigits(scan, p, static_cast<std::size_t>(end - p));  // it and the digits after it
    else
      ++p;
  }
  return end;
}

const char* skipRun(ByteRun run, const char* p, const char* end) {
#if defined(__SSE2__)
  switch (run) {
    case ByteRun::kBlanks:
      return skipSse2<Lanes::kBlanks, notBlank>(p, end);
    case ByteRun::kZeros:
      return skipSse2<Lanes::kZeros, notZero>(p, end);
    case ByteRun::kDigits:
      break;
  }
  return skipSse2<Lanes::kDigits, notDigit>(p, end);
#else
  return skipRunPlain(run, p, end);
#endif
}

const char* skipRunPlain(ByteRun run, const char* p, const char* end) {
  switch (run) {
    case ByteRun::kBlanks:
      return skipPlain<notBlank>(p, end);
    case ByteRun::kZeros:
      return skipPlain<notZero>(p, end);
    case ByteRun::kDigits:
      break;
  }
  return skipPlain<notDigit>(p, end);
}

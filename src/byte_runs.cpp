#include "byte_runs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What ends a run of each kind: a byte that is not whitespace (a blank or
// \t \n \v \f \r), not a 0, not a digit. Each is a byte's flag, 1 or 0.
unsigned char notBlank(unsigned char b) {
  return (b != ' ') & (static_cast<unsigned char>(b - '\t') > '\r' - '\t');
}
unsigned char notZero(unsigned char b) { return b != '0'; }
unsigned char notDigit(unsigned char b) { return !isDigit(b); }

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

}  // namespace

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

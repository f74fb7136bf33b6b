#ifndef NUMBER_SCAN_H
#define NUMBER_SCAN_H

// Number text, scanned in constant memory however long it is: after any
// whitespace, an optional sign, digits with an optional point and fraction
// digits, and an optional exponent.

#include <cstddef>
#include <iosfwd>

// Significant digits kept: more than any double needs to be rounded
// correctly, given whether a dropped digit was non-zero.
constexpr int kKeptDigits = 800;

// A stream read for number text reads best through a buffer of this many
// bytes, page-aligned: each read then fetches much at little cost.
constexpr std::size_t kReadBufferSize = std::size_t{128} << 10;
constexpr std::size_t kPageSize = 4096;

// Where the scan of a number text stands after the characters so far.
enum class Scan {
  kStart,       // nothing yet
  kSign,        // "+" or "-"
  kInteger,     // digits
  kLoosePoint,  // a point with no digit before it
  kFraction,    // digits and a point, maybe fraction digits
  kExponent,    // a mantissa and "e"
  kExpSign,     // a mantissa, "e" and a sign
  kExpDigits,   // a whole exponent
  kRejected,    // the character cannot extend the text
};

// A number text being scanned: the value is digits[0..digitCount) times ten
// to the power of scale, plus the exponent once it has a digit.
struct NumberScan {
  Scan state = Scan::kStart;
  int pending = 0;  // characters taken since the text last was a whole number
  bool negative = false;
  char digits[kKeptDigits] = {};
  int digitCount = 0;
  bool droppedNonZero = false;  // a significant digit past the kept ones is not 0
  long long scale = 0;
  bool exponentNegative = false;
  long long exponent = 0;  // saturates: any larger exponent is out of range anyway
};

// Converts the longest whole number among the characters taken, correctly
// rounded; returns false when there is none or it is too large for a double.
// A number too small for one is kept as zero.
bool finishNumberScan(const NumberScan& scan, double* value);

// Reads number text from the stream into a new scan, after any whitespace:
// each character that extends the text is taken, and the first that does
// not stays in the stream. Returns false when the input ends before any
// text; *ended tells whether the end of input ended it, which leaves the
// stream's end-of-file state set.
bool readNumberText(std::istream& in, NumberScan* scan, bool* ended);

// Scans the number text at the start of text[0..length); the longest whole
// number is taken. Returns how many characters it took, whitespace included,
// and stores the value; returns 0 when the text does not begin a number or
// the number is too large for a double.
std::size_t parseNumber(const char* text, std::size_t length, double* value);

#endif  // NUMBER_SCAN_H

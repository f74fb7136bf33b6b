#ifndef NUMBER_SCAN_H
#define NUMBER_SCAN_H

// Number text, scanned in constant memory however long it is: after any
// whitespace, an optional sign, digits with an optional point and fraction
// digits, and an optional exponent.

#include <cstddef>

// Significant digits kept: more than any double needs to be rounded
// correctly, given whether a dropped digit was non-zero.
constexpr int kKeptDigits = 800;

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
  int lookAhead = 0;  // characters taken since the text last was a whole number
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

// Takes the number text in [p, end) into the scan: whitespace while nothing
// is taken yet, then every byte that extends the text. Returns where it
// stopped: at the first byte that cannot extend the text, or at end, where
// the text may go on in the bytes that follow; a text split anywhere, and
// scanned part after part, is scanned as the whole.
const char* scanNumberText(NumberScan* scan, const char* p, const char* end);

#endif  // NUMBER_SCAN_H

// The number scanner on arbitrary bytes: what it takes is number text that
// the standard library's own parsers read to the same value and length, and
// the text handed over in parts, as reads hand it over, is scanned as the
// whole text is; the fast runs stop where the plain ones do.

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "byte_runs.h"
#include "number_scan.h"

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check(bool holds) {
  if (!holds) std::abort();
}

// Scans text in parts of chunk bytes; where the scan stopped, and the value.
const char* scanInParts(const std::string& text, std::size_t chunk, bool* accepted, double* value,
                        int* lookAhead) {
  NumberScan scan;
  const char* const end = text.data() + text.size();
  const char* stop = end;
  for (const char* p = text.data(); p < end;) {
    const char* const partEnd = p + std::min(chunk, static_cast<std::size_t>(end - p));
    const char* const stopped = scanNumberText(&scan, p, partEnd);
    if (stopped != partEnd) {
      stop = stopped;
      break;
    }
    p = partEnd;
  }
  *accepted = finishNumberScan(scan, value);
  *lookAhead = scan.lookAhead;
  return stop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  double value = 0.0;
  bool whole = false;
  int lookAhead = 0;
  const char* const stop = scanInParts(text, size + 1, &whole, &value, &lookAhead);
  const std::size_t taken =
      whole ? static_cast<std::size_t>(stop - text.data()) - static_cast<std::size_t>(lookAhead)
            : 0;
  check(taken <= size);

  // The last byte chooses the parts, from a byte at a time to 300 at once.
  double parted = 0.0;
  bool accepted = false;
  int partedLookAhead = 0;
  const char* const partedStop = scanInParts(text, size > 0 ? 1 + data[size - 1] % 300 : 1,
                                             &accepted, &parted, &partedLookAhead);
  check(accepted == whole && partedStop - text.data() == stop - text.data());
  if (accepted) {
    check(partedLookAhead == lookAhead);
    check(parted == value && std::signbit(parted) == std::signbit(value));
  }
  for (const ByteRun run : {ByteRun::kBlanks, ByteRun::kZeros, ByteRun::kDigits})
    check(skipRun(run, text.data(), text.data() + size) ==
          skipRunPlain(run, text.data(), text.data() + size));

  // strtod reads the same grammar and more: hexadecimal, inf and nan.
  char* end = nullptr;
  const double wide = std::strtod(text.c_str(), &end);
  const std::size_t wideTaken = static_cast<std::size_t>(end - text.c_str());

  std::size_t start = 0;
  while (start < size && isSpace(text[start])) ++start;
  std::size_t digits = start;
  if (digits < size && (text[digits] == '+' || text[digits] == '-')) ++digits;
  const bool hex = digits + 1 < size && text[digits] == '0' &&
                   (text[digits + 1] == 'x' || text[digits + 1] == 'X');

  if (!whole) {
    // Nothing taken: strtod found no number either, or only one this
    // program refuses (inf, nan, too large).
    check(wideTaken == 0 || !std::isfinite(wide));
    return 0;
  }
  check(std::isfinite(value));
  if (!hex) {
    check(wideTaken == taken);
    check(wide == value);
  }

  // from_chars takes no plus sign.
  std::size_t from = start;
  if (text[from] == '+') ++from;
  double parsed = 0.0;
  const auto result = std::from_chars(text.data() + from, text.data() + taken, parsed);
  check(result.ptr == text.data() + taken || result.ec == std::errc::result_out_of_range);
  if (result.ec == std::errc())
    check(parsed == value && std::signbit(parsed) == std::signbit(value));
  else
    check(std::fabs(value) < DBL_MIN);  // out of range only by underflow
  return 0;
}

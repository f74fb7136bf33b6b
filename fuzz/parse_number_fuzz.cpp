// The number scanner on arbitrary bytes: what it takes is number text that
// the standard library's own parsers read to the same value and length, and
// the fast path, reading a stream in chunks, takes the same as the reading
// of one byte at a time.

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <string>
#include <system_error>

#include "chunked_buffer.h"
#include "number_scan.h"

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  double value = 0.0;
  const std::size_t taken = parseNumber(text.data(), text.size(), &value);
  check(taken <= size);

  // The last byte chooses the chunks, from a byte at a time to 300 at once.
  ChunkedBuffer buffer(text, size > 0 ? 1 + data[size - 1] % 300 : 1);
  std::istream in(&buffer);
  NumberScan scan;
  bool ended = false;
  double streamed = 0.0;
  const bool accepted = readNumberText(in, &scan, &ended) && finishNumberScan(scan, &streamed);
  in.clear();
  const std::string rest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  check(accepted == (taken > 0));
  check(rest == text.substr(size - rest.size()));
  check(ended == rest.empty());
  if (accepted) {
    check(size - rest.size() - static_cast<std::size_t>(scan.pending) == taken);
    check(streamed == value && std::signbit(streamed) == std::signbit(value));
  }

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

  if (taken == 0) {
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

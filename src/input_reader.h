#ifndef INPUT_READER_H
#define INPUT_READER_H

// The input: a descriptor, the console's or the score file's alike, read
// through one window that each read() fills, and the lines and numbers
// taken from it. The number scanner works in the window itself. Only the
// functions below touch an InputReader's fields.

#include <cstddef>

// A read fetches this much at most, into a page-aligned window: each read
// then fetches much at little cost.
constexpr std::size_t kWindowSize = std::size_t{128} << 10;
constexpr std::size_t kPageSize = 4096;

// The bytes [next, end) of the window are read and not yet used.
struct InputReader {
  int fd = -1;
  const char* next = nullptr;
  const char* end = nullptr;
  bool failed = false;  // a read failed: the input has ended for good
  alignas(kPageSize) char window[kWindowSize];
};

// Starts reading fd; nothing is read yet.
void startReading(InputReader* in, int fd);

// Whether a read failed: the input has ended for good, and not at its end.
bool readFailed(const InputReader& in);

// Reads the next bytes into the window, once all in it are used: true when
// some came. False at the end of this read (at a terminal the person may
// type again, and the next call reads again) and once a read has failed,
// which sets failed for good. An interrupted read is made again, and a
// descriptor left non-blocking is waited on until it has input.
bool fillWindow(InputReader* in);

enum class Line { kRead, kTooLong, kEnd };

// Reads one line into buffer, which holds size bytes with the terminating
// null, without its line break, using up the whole line however long it
// is. A line that does not fit is not stored (kTooLong); kEnd when the
// input ends before any byte of a line. The line may hold NUL bytes.
Line readLine(InputReader* in, char buffer[], std::size_t size, std::size_t* length);

enum class Number { kRead, kNotNumber, kEnd };

// Reads one number, skipping whitespace before it; kEnd where the input
// ends before one begins, or a read fails within it (what was read of it
// is no number then). The grammar can only tell where a number ends one or
// two characters late ("85e+" is 85): *overrun gets how many it took past
// the number. *ended tells whether the end of input ended the number.
Number readNumber(InputReader* in, double* value, int* overrun, bool* ended);

// Uses up the rest of the line, its line break included, but at most most
// bytes.
void skipLine(InputReader* in, std::size_t most);

#endif  // INPUT_READER_H

#ifndef INPUT_READER_H
#define INPUT_READER_H

// The input: a descriptor, the console's or the score file's alike, read
// through one window that each read() fills, and the lines and numbers
// taken from it. The number scanner works in the window itself.

#include <cstddef>

// A read fetches this much at most, into a page-aligned window: each read
// then fetches much at little cost. The window is mapped apart from the
// stack, so that no route of the program needs more than a small stack.
constexpr std::size_t kWindowSize = std::size_t{128} << 10;

enum class Line { kRead, kTooLong, kEnd };

// A line read: what came, and how many bytes of it are in the buffer.
struct LineRead {
  Line kind = Line::kEnd;
  std::size_t length = 0;
};

enum class Number { kRead, kNotNumber, kEnd };

// A number read, as one value. The grammar can only tell where a number
// ends one or two characters late ("85e+" is 85): lookAhead counts those
// it took past the number. ended tells whether the end of input ended it.
struct NumberRead {
  Number kind = Number::kEnd;
  double value = 0.0;
  int lookAhead = 0;
  bool ended = false;
};

class InputReader {
 public:
  // Reads fd from now on; nothing is read yet. A window that cannot be
  // mapped is a read that failed.
  explicit InputReader(int fd);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Whether a read failed: the input has ended for good, and not at its end.
  bool failed() const { return failed_; }

  // Reads the next bytes into the window, once all in it are used: true
  // when some came. False at the end of this read (at a terminal the person
  // may type again, and the next call reads again) and once a read has
  // failed, for good. An interrupted read is made again, and a descriptor
  // left non-blocking is waited on until it has input.
  bool fill();

  // Reads one line into buffer, which holds size bytes with the
  // terminating null, without its line break, using up the whole line
  // however long it is. A line that does not fit is not stored (kTooLong);
  // kEnd when the input ends before any byte of a line. The line may hold
  // NUL bytes.
  LineRead readLine(char buffer[], std::size_t size);

  // Reads one number, skipping whitespace before it; kEnd where the input
  // ends before one begins, or a read fails within it (what was read of it
  // is no number then).
  NumberRead readNumber();

  // Uses up the rest of the line, its line break included, but no more
  // than most bytes.
  void skipLine(std::size_t most);

 private:
  int fd_;
  char* window_;
  // The bytes [next_, end_) of the window are read and not yet used.
  const char* next_;
  const char* end_;
  bool failed_;
};

#endif  // INPUT_READER_H

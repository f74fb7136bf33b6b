/*
 * Serves lines and numbers out of one mapped window, where next_ and end_ mark the bytes still
 * unused. readLine, skipLine and readNumber call fill() when the two meet, so a line or a number
 * may span several reads. What one call leaves in the window is where the next one starts,
 * whichever of them it is.
 */
#include "input_reader.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "number_scan.h"

InputReader::InputReader(int fd) : fd_(fd), window_(nullptr), failed_(false) {
  // An anonymous mapping takes no descriptor: -1, as POSIX asks.
  const int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
  // cppcheck-suppress invalidFunctionArg
  void* const mapped = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, anonymous, -1, 0);
  if (mapped == MAP_FAILED)
    failed_ = true;
  else
    window_ = static_cast<char*>(mapped);
  // Without a mapping both are null and so equal: a reader goes to fill(), which returns false at
  // once because failed_ is set.
  next_ = window_;
  end_ = window_;
}

InputReader::~InputReader() {
  if (window_ != nullptr) munmap(window_, kWindowSize);
}

bool InputReader::fill() {
  while (!failed_) {
    const ssize_t n = read(fd_, window_, kWindowSize);
    if (n >= 0) {
      next_ = window_;
      end_ = window_ + n;
      return n > 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd input = {fd_, POLLIN, 0};
      failed_ = poll(&input, 1, -1) < 0 && errno != EINTR;
    } else {
      failed_ = errno != EINTR;
    }
  }
  return false;
}

LineRead InputReader::readLine(char buffer[], std::size_t size) {
  std::size_t n = 0;
  bool any = false;
  bool tooLong = false;
  for (;;) {
    if (next_ == end_ && !fill()) break;
    any = true;
    const std::size_t held = static_cast<std::size_t>(end_ - next_);
    const void* lineBreak = std::memchr(next_, '\n', held);
    const std::size_t part =
        lineBreak != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineBreak) - next_)
                             : held;
    // The strict comparison keeps a byte for the null: with size 100, 99 bytes fit and 100 do not.
    // After tooLong is set the parts are dropped, yet the loop runs on to the line break.
    if (!tooLong && n + part < size) {
      std::memcpy(buffer + n, next_, part);
      n += part;
    } else {
      tooLong = true;
    }
    next_ += part;
    if (lineBreak != nullptr) {
      ++next_;
      break;
    }
  }
  if (!any) return {};
  if (tooLong) n = 0;
  buffer[n] = '\0';
  return {tooLong ? Line::kTooLong : Line::kRead, n};
}

void InputReader::skipLine(std::size_t most) {
  while (most > 0) {
    if (next_ == end_ && !fill()) return;
    const std::size_t held = std::min(most, static_cast<std::size_t>(end_ - next_));
    const void* lineBreak = std::memchr(next_, '\n', held);
    if (lineBreak != nullptr) {
      next_ = static_cast<const char*>(lineBreak) + 1;
      return;
    }
    next_ += held;
    most -= held;
  }
}

NumberRead InputReader::readNumber() {
  NumberScan scan;
  NumberRead read;
  for (;;) {
    if (next_ == end_ && !fill()) {
      read.ended = true;
      break;
    }
    next_ = scanNumberText(&scan, next_, end_);
    // A scan that used up the window may be inside a number, so more is fetched: "8" at its end
    // and "5" from the next read make 85.
    if (next_ != end_) break;
  }
  if (failed_ || (read.ended && scan.state == Scan::kStart)) return read;
  read.lookAhead = scan.lookAhead;
  read.kind = finishNumberScan(scan, &read.value) ? Number::kRead : Number::kNotNumber;
  return read;
}

/*
 * Takes a descriptor's bytes through one window and cuts them into lines and numbers. startReading
 * empties the window, and a reading function refills it through fillWindow only once next has met
 * end, so bytes one call leaves are the first the next call sees. A refill overwrites the window,
 * so no pointer into it may be kept across one: readLine copies its parts out, and readNumber
 * carries its progress in a NumberScan.
 */
#include "input_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "number_scan.h"

void startReading(InputReader* in, int fd) {
  in->fd = fd;
  in->next = in->window;
  in->end = in->window;
  in->failed = false;
}

bool readFailed(const InputReader& in) { return in.failed; }

bool fillWindow(InputReader* in) {
  while (!in->failed) {
    const ssize_t n = read(in->fd, in->window, sizeof in->window);
    if (n >= 0) {
      in->next = in->window;
      in->end = in->window + n;
      return n > 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd input = {in->fd, POLLIN, 0};
      // The wait has no time limit, and a signal that breaks it is no failure: the loop just tries
      // the read again.
      in->failed = poll(&input, 1, -1) < 0 && errno != EINTR;
    } else {
      in->failed = errno != EINTR;
    }
  }
  return false;
}

Line readLine(InputReader* in, char buffer[], std::size_t size, std::size_t* length) {
  std::size_t n = 0;
  bool any = false;
  bool tooLong = false;
  for (;;) {
    if (in->next == in->end && !fillWindow(in)) break;
    any = true;
    const std::size_t held = static_cast<std::size_t>(in->end - in->next);
    const void* lineBreak = std::memchr(in->next, '\n', held);
    const std::size_t part =
        lineBreak != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(lineBreak) - in->next)
            : held;
    // Strictly less keeps a byte for the null: with a size of 100, a line of 99 bytes fits and one
    // of 100 is kTooLong.
    if (!tooLong && n + part < size) {
      std::memcpy(buffer + n, in->next, part);
      n += part;
    } else {
      tooLong = true;
    }
    in->next += part;
    if (lineBreak != nullptr) {
      ++in->next;
      break;
    }
  }
  if (!any) return Line::kEnd;
  if (tooLong) n = 0;
  buffer[n] = '\0';
  *length = n;
  return tooLong ? Line::kTooLong : Line::kRead;
}

void skipLine(InputReader* in, std::size_t most) {
  while (most > 0) {
    if (in->next == in->end && !fillWindow(in)) return;
    const std::size_t held = std::min(most, static_cast<std::size_t>(in->end - in->next));
    const void* lineBreak = std::memchr(in->next, '\n', held);
    if (lineBreak != nullptr) {
      in->next = static_cast<const char*>(lineBreak) + 1;
      return;
    }
    in->next += held;
    most -= held;
  }
}

Number readNumber(InputReader* in, double* value, int* overrun, bool* ended) {
  NumberScan scan;
  *ended = false;
  for (;;) {
    if (in->next == in->end && !fillWindow(in)) {
      *ended = true;
      break;
    }
    in->next = scanNumberText(&scan, in->next, in->end);
    // A stop before end means the text is over, and the byte that stopped it stays unread; a stop
    // at end may lie inside a number, so more is read.
    if (in->next != in->end) break;
  }
  if (in->failed || (*ended && scan.state == Scan::kStart)) return Number::kEnd;
  *overrun = scan.pending;
  return finishNumberScan(scan, value) ? Number::kRead : Number::kNotNumber;
}

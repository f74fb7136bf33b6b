#include "score_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "input_reader.h"
#include "replace_file.h"
#include "system_calls.h"

namespace {

// A name holding a NUL byte names no file: as a C string it would be cut
// into the name of a different one, so it is never handed on.
bool holdsNul(const char fileName[], std::size_t length) {
  return std::memchr(fileName, '\0', length) != nullptr;
}

void reportUnreadableFile(const char* fileName, std::size_t length) {
  std::cout << "Error opening file <";
  std::cout.write(fileName, static_cast<std::streamsize>(length));
  std::cout << "> for reading!";
}

void reportUnwritableFile(const char* fileName, std::size_t length) {
  std::cout << "Error opening file <";
  std::cout.write(fileName, static_cast<std::streamsize>(length));
  std::cout << "> for writing!\n";
}

void reportFullTable() {
  std::cout << "The score table is full: at most " << kMaxScores << " scores can be held.\n";
}

}  // namespace

void readScoresInteractively(InputReader* console, double scores[], int* numberOfScores) {
  *numberOfScores = 0;
  // The end of input that ended a number ends the entry too: at a terminal,
  // Ctrl-D after a typed number says "this, and that is all", as on a pipe.
  bool entryEnded = false;
  for (;;) {
    std::cout << "Enter a score (or a negative value when done): " << std::flush;
    double score = 0.0;
    int overrun = 0;
    bool ended = false;
    const Number read = entryEnded ? Number::kEnd : readNumber(console, &score, &overrun, &ended);
    if (read == Number::kEnd) {
      std::cout << '\n';
      return;
    }
    // A text that the end of input ended has no rest of line, and at a
    // terminal none is waited for.
    if (read == Number::kNotNumber) {
      std::cout << "Invalid score!  Please enter a number. \n";
      if (!ended) skipLine(console, std::numeric_limits<std::size_t>::max());
      continue;
    }
    // At most 100 characters after the number are discarded, counting those
    // the scan took past it.
    if (!ended) skipLine(console, static_cast<std::size_t>(100 - overrun));
    if (score < 0.0) return;
    scores[(*numberOfScores)++] = score;
    if (*numberOfScores == kMaxScores) {
      reportFullTable();
      return;
    }
    entryEnded = ended;
  }
}

void readScoresFromFile(const char* fileName, std::size_t length, double scores[],
                        int* numberOfScores) {
  *numberOfScores = 0;
  const int fd = holdsNul(fileName, length)
                     ? -1
                     : retryCall([&] { return open(fileName, O_RDONLY | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) {
    reportUnreadableFile(fileName, length);
    return;
  }
  InputReader file;
  startReading(&file, fd);
  double score = 0.0;
  int overrun = 0;
  bool ended = false;
  while (readNumber(&file, &score, &overrun, &ended) == Number::kRead) {
    if (*numberOfScores == kMaxScores) {
      reportFullTable();
      break;
    }
    std::cout << "Echo of score read from file " << score << '\n';
    scores[(*numberOfScores)++] = score;
    // The scan took an exponent letter that no digit followed ("85e"); the
    // text after the number begins with it, and so is not a number.
    if (overrun > 0) break;
  }
  // A read that failed is not the end of the file: a part of it is never
  // taken for the whole. A folder opens like a file but fails at the first
  // read.
  struct stat opened = {};
  const bool failed = readFailed(file);
  const bool folder = failed && statusOf(fd, &opened) == 0 && S_ISDIR(opened.st_mode);
  closeFile(fd);
  if (failed) {
    *numberOfScores = 0;
    if (folder)
      reportUnreadableFile(fileName, length);
    else
      std::cout << "Error reading file <" << fileName << ">!\n";
  }
}

bool saveScores(const char* fileName, std::size_t length, const double scores[],
                int numberOfScores) {
  if (holdsNul(fileName, length)) {
    reportUnwritableFile(fileName, length);
    return false;
  }
  std::ostringstream text;
  for (int i = 0; i < numberOfScores; ++i) text << scores[i] << '\n';
  const std::string content = text.str();
  switch (replaceFile(fileName, content.data(), content.size())) {
    case Replace::kDone:
      return true;
    case Replace::kCannotOpen:
      reportUnwritableFile(fileName, length);
      return false;
    case Replace::kCannotWrite:
      break;
  }
  std::cout << "Error writing file <" << fileName << ">!\n";
  return false;
}

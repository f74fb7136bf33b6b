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

// At most this many characters after a typed score are discarded.
constexpr int kDiscarded = 100;

// A name holding a NUL byte names no file: as a C string it would be cut
// into the name of a different one, so it is never handed on.
bool holdsNul(const char fileName[], std::size_t length) {
  return std::memchr(fileName, '\0', length) != nullptr;
}

// The dialogue's errors about a named file, each framed the same way:
// "Error opening file <NAME> for reading!", with no line break after it,
// and the others, each with one.
enum class FileError { kOpeningToRead, kOpeningToWrite, kReading, kWriting };

void reportFileError(FileError error, const char* fileName, std::size_t length) {
  static const char* const kDoing[] = {"opening", "opening", "reading", "writing"};
  static const char* const kEnding[] = {"> for reading!", "> for writing!\n", ">!\n", ">!\n"};
  const auto at = static_cast<std::size_t>(error);
  std::cout << "Error " << kDoing[at] << " file <";
  std::cout.write(fileName, static_cast<std::streamsize>(length));
  std::cout << kEnding[at];
}

void reportFullTable() {
  std::cout << "The score table is full: at most " << kMaxScores << " scores can be held.\n";
}

}  // namespace

int readScoresInteractively(InputReader* console, double scores[]) {
  int numberOfScores = 0;
  // The end of input that ended a number ends the entry too: at a terminal,
  // Ctrl-D after a typed number says "this, and that is all", as on a pipe.
  bool entryEnded = false;
  for (;;) {
    std::cout << "Enter a score (or a negative value when done): " << std::flush;
    const NumberRead read = entryEnded ? NumberRead{} : console->readNumber();
    if (read.kind == Number::kEnd) {
      std::cout << '\n';
      return numberOfScores;
    }
    // A text that the end of input ended has no rest of line, and at a
    // terminal none is waited for.
    if (read.kind == Number::kNotNumber) {
      std::cout << "Invalid score!  Please enter a number. \n";
      if (!read.ended) console->skipLine(std::numeric_limits<std::size_t>::max());
      continue;
    }
    // The characters after the number that are discarded, counting those
    // the scan took past it.
    if (!read.ended) console->skipLine(static_cast<std::size_t>(kDiscarded - read.lookAhead));
    if (read.value < 0.0) return numberOfScores;
    scores[numberOfScores++] = read.value;
    if (numberOfScores == kMaxScores) {
      reportFullTable();
      return numberOfScores;
    }
    entryEnded = read.ended;
  }
}

int readScoresFromFile(const char* fileName, std::size_t length, double scores[]) {
  const int fd = holdsNul(fileName, length)
                     ? -1
                     : retryCall([&] { return open(fileName, O_RDONLY | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) {
    reportFileError(FileError::kOpeningToRead, fileName, length);
    return 0;
  }
  int numberOfScores = 0;
  InputReader file(fd);
  for (NumberRead read = file.readNumber(); read.kind == Number::kRead; read = file.readNumber()) {
    if (numberOfScores == kMaxScores) {
      reportFullTable();
      break;
    }
    std::cout << "Echo of score read from file " << read.value << '\n';
    scores[numberOfScores++] = read.value;
    // The scan took an exponent letter that no digit followed ("85e"); the
    // text after the number begins with it, and so is not a number.
    if (read.lookAhead > 0) break;
  }
  // A read that failed is not the end of the file: a part of it is never
  // taken for the whole. A folder opens like a file but fails at the first
  // read.
  struct stat opened = {};
  const bool failed = file.failed();
  const bool folder = failed && statusOf(fd, &opened) == 0 && S_ISDIR(opened.st_mode);
  closeFile(fd);
  if (!failed) return numberOfScores;
  reportFileError(folder ? FileError::kOpeningToRead : FileError::kReading, fileName, length);
  return 0;
}

bool saveScores(const char* fileName, std::size_t length, const double scores[],
                int numberOfScores) {
  if (holdsNul(fileName, length)) {
    reportFileError(FileError::kOpeningToWrite, fileName, length);
    return false;
  }
  std::ostringstream text;
  for (int i = 0; i < numberOfScores; ++i) text << scores[i] << '\n';
  const std::string content = text.str();
  switch (replaceFile(fileName, content.data(), content.size())) {
    case Replace::kDone:
      return true;
    case Replace::kCannotOpen:
      reportFileError(FileError::kOpeningToWrite, fileName, length);
      return false;
    case Replace::kCannotWrite:
      break;
  }
  reportFileError(FileError::kWriting, fileName, length);
  return false;
}

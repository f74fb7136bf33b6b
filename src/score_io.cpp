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
#include "number_scan.h"
#include "replace_file.h"

namespace {

enum class Read { kNumber, kNotNumber, kEnd };

// Reads one number, skipping whitespace before it, scanning it in the
// window read after read. The grammar can only tell where a number ends
// one or two characters late ("85e+" is 85): *overrun gets how many it took
// past the number. *ended tells whether the end of input ended the number.
// A read that fails, within the number or before it, ends the input, and
// what was read of the number is no number (in->failed tells).
Read readNumber(InputReader* in, double* value, int* overrun, bool* ended) {
  NumberScan scan;
  *ended = false;
  for (;;) {
    if (in->next == in->end && !fillWindow(in)) {
      *ended = true;
      break;
    }
    in->next = scanNumberText(&scan, in->next, in->end);
    if (in->next != in->end) break;
  }
  if (in->failed || (*ended && scan.state == Scan::kStart)) return Read::kEnd;
  *overrun = scan.pending;
  return finishNumberScan(scan, value) ? Read::kNumber : Read::kNotNumber;
}

bool isFolder(const char* fileName) {
  struct stat file = {};
  return stat(fileName, &file) == 0 && S_ISDIR(file.st_mode);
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
    const Read read = entryEnded ? Read::kEnd : readNumber(console, &score, &overrun, &ended);
    if (read == Read::kEnd) {
      std::cout << '\n';
      return;
    }
    // A text that the end of input ended has no rest of line, and at a
    // terminal none is waited for.
    if (read == Read::kNotNumber) {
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

void readScoresFromFile(const char* fileName, double scores[], int* numberOfScores) {
  *numberOfScores = 0;
  const int fd = open(fileName, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    reportUnreadableFile(fileName, std::strlen(fileName));
    return;
  }
  InputReader file;
  startReading(&file, fd);
  double score = 0.0;
  int overrun = 0;
  bool ended = false;
  while (readNumber(&file, &score, &overrun, &ended) == Read::kNumber) {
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
  close(fd);
  // A read that failed is not the end of the file: a part of it is never
  // taken for the whole. A folder opens like a file but fails at the first
  // read.
  if (file.failed) {
    *numberOfScores = 0;
    if (isFolder(fileName))
      reportUnreadableFile(fileName, std::strlen(fileName));
    else
      std::cout << "Error reading file <" << fileName << ">!\n";
  }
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

bool saveScores(const char* fileName, const double scores[], int numberOfScores) {
  std::ostringstream text;
  for (int i = 0; i < numberOfScores; ++i) text << scores[i] << '\n';
  const std::string content = text.str();
  switch (replaceFile(fileName, content.data(), content.size())) {
    case Replace::kDone:
      return true;
    case Replace::kCannotOpen:
      reportUnwritableFile(fileName, std::strlen(fileName));
      return false;
    case Replace::kCannotWrite:
      break;
  }
  std::cout << "Error writing file <" << fileName << ">!\n";
  return false;
}

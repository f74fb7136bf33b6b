#include "score_io.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "number_scan.h"
#include "replace_file.h"

namespace {

// End of input ends the read that met it, not the console: at a terminal the
// person may type again, so the state it left is cleared. A read error stays.
void forgetEndOfInput(std::istream& in) {
  if (in.eof()) in.clear(in.rdstate() & std::ios::badbit);
}

enum class Read { kNumber, kNotNumber, kEnd };

// Reads one number from the stream, skipping whitespace before it. The
// grammar can only tell where a number ends one or two characters late
// ("85e+" is 85): *overrun gets how many it took past the number. *ended
// tells whether the end of input ended the number.
Read readNumber(std::istream& in, double* value, int* overrun, bool* ended) {
  NumberScan scan;
  const bool text = readNumberText(in, &scan, ended);
  forgetEndOfInput(in);
  if (!text) return Read::kEnd;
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

void discardLine(std::istream& in, std::streamsize most) {
  in.ignore(most, '\n');
  forgetEndOfInput(in);
}

}  // namespace

void readScoresInteractively(double scores[], int* numberOfScores) {
  *numberOfScores = 0;
  // The end of input that ended a number ends the entry too: at a terminal,
  // Ctrl-D after a typed number says "this, and that is all", as on a pipe.
  bool entryEnded = false;
  for (;;) {
    std::cout << "Enter a score (or a negative value when done): " << std::flush;
    double score = 0.0;
    int overrun = 0;
    bool ended = false;
    const Read read = entryEnded ? Read::kEnd : readNumber(std::cin, &score, &overrun, &ended);
    if (read == Read::kEnd) {
      std::cout << '\n';
      return;
    }
    // A text that the end of input ended has no rest of line, and at a
    // terminal none is waited for.
    if (read == Read::kNotNumber) {
      std::cout << "Invalid score!  Please enter a number. \n";
      if (!ended) discardLine(std::cin, std::numeric_limits<std::streamsize>::max());
      continue;
    }
    // At most 100 characters after the number are discarded, counting those
    // the scan took past it.
    if (!ended) discardLine(std::cin, 100 - overrun);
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
  // A big page-aligned buffer, given before the file opens, makes each read
  // fetch much at little cost. The stream reads a byte less than it holds.
  alignas(kPageSize) char buffer[kReadBufferSize + 1];
  std::ifstream inFile;
  inFile.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  inFile.open(fileName);
  if (!inFile.is_open()) {
    reportUnreadableFile(fileName, std::strlen(fileName));
    return;
  }
  double score = 0.0;
  int overrun = 0;
  bool ended = false;
  while (readNumber(inFile, &score, &overrun, &ended) == Read::kNumber) {
    // A read that failed within the number may have cut it short: what was
    // read of it is not a score of the file.
    if (inFile.bad()) break;
    if (*numberOfScores == kMaxScores) {
      reportFullTable();
      return;
    }
    std::cout << "Echo of score read from file " << score << '\n';
    scores[(*numberOfScores)++] = score;
    // The scan took an exponent letter that no digit followed ("85e"); the
    // text after the number begins with it, and so is not a number.
    if (overrun > 0) break;
  }
  // A read that failed is not the end of the file: a part of it is never
  // taken for the whole. A folder opens like a file but fails at the first
  // read, and the stream marks that failure as any other.
  if (inFile.bad()) {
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

#include "score_io.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

namespace {

// Where the scan of a number text stands after the characters so far.
enum class Scan {
  kStart,       // nothing yet
  kSign,        // "+" or "-"
  kInteger,     // digits
  kLoosePoint,  // a point with no digit before it
  kFraction,    // digits and a point, maybe fraction digits
  kExponent,    // a mantissa and "e"
  kExpSign,     // a mantissa, "e" and a sign
  kExpDigits,   // a whole exponent
  kRejected,    // the character cannot extend the text
};

bool isDigit(int c) { return c >= '0' && c <= '9'; }

bool isWhitespace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The whole number grammar: the state after character c.
Scan advance(Scan state, int c) {
  const bool digit = isDigit(c);
  const bool sign = c == '+' || c == '-';
  const bool exponent = c == 'e' || c == 'E';
  switch (state) {
    case Scan::kStart:
      if (sign) return Scan::kSign;
      [[fallthrough]];
    case Scan::kSign:
      if (digit) return Scan::kInteger;
      if (c == '.') return Scan::kLoosePoint;
      break;
    case Scan::kInteger:
      if (digit) return Scan::kInteger;
      if (c == '.') return Scan::kFraction;
      if (exponent) return Scan::kExponent;
      break;
    case Scan::kLoosePoint:
      if (digit) return Scan::kFraction;
      break;
    case Scan::kFraction:
      if (digit) return Scan::kFraction;
      if (exponent) return Scan::kExponent;
      break;
    case Scan::kExponent:
      if (sign) return Scan::kExpSign;
      [[fallthrough]];
    case Scan::kExpSign:
    case Scan::kExpDigits:
      if (digit) return Scan::kExpDigits;
      break;
    case Scan::kRejected:
      break;
  }
  return Scan::kRejected;
}

bool isComplete(Scan state) {
  return state == Scan::kInteger || state == Scan::kFraction || state == Scan::kExpDigits;
}

// Converts scanned number text; a value too large for a double is no number.
bool convertNumber(const std::string& text, double* value) {
  const double converted = std::strtod(text.c_str(), nullptr);
  if (std::isinf(converted)) return false;
  *value = converted;
  return true;
}

enum class Read { kNumber, kNotNumber, kEnd };

// Reads one number from the stream, skipping whitespace before it. The
// grammar can only tell where a number ends one or two characters late
// ("85e+" is 85): *overrun gets how many it took past the number.
Read readNumber(std::istream& in, double* value, int* overrun) {
  while (isWhitespace(in.peek())) in.get();
  if (in.peek() == std::char_traits<char>::eof()) return Read::kEnd;

  std::string text;
  std::size_t numberLength = 0;
  Scan state = Scan::kStart;
  for (;;) {
    const int c = in.peek();
    if (c == std::char_traits<char>::eof()) break;
    state = advance(state, c);
    if (state == Scan::kRejected) break;
    text.push_back(static_cast<char>(in.get()));
    if (isComplete(state)) numberLength = text.size();
  }
  *overrun = static_cast<int>(text.size() - numberLength);
  text.resize(numberLength);
  if (numberLength == 0 || !convertNumber(text, value)) return Read::kNotNumber;
  return Read::kNumber;
}

void reportFullTable() {
  std::cout << "The score table is full: at most " << kMaxScores << " scores can be held.\n";
}

void discardLine(std::istream& in, std::streamsize most) { in.ignore(most, '\n'); }

}  // namespace

std::size_t parseNumber(const char* text, std::size_t length, double* value) {
  std::size_t start = 0;
  while (start < length && isWhitespace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t end = start;
  Scan state = Scan::kStart;
  for (std::size_t i = start; i < length; ++i) {
    state = advance(state, static_cast<unsigned char>(text[i]));
    if (state == Scan::kRejected) break;
    if (isComplete(state)) end = i + 1;
  }
  if (end == start || !convertNumber(std::string(text + start, end - start), value)) return 0;
  return end;
}

void readScoresInteractively(double scores[], int* numberOfScores) {
  *numberOfScores = 0;
  for (;;) {
    std::cout << "Enter a score (or a negative value when done): " << std::flush;
    double score = 0.0;
    int overrun = 0;
    const Read read = readNumber(std::cin, &score, &overrun);
    if (read == Read::kEnd) {
      std::cout << '\n';
      return;
    }
    if (read == Read::kNotNumber) {
      std::cout << "Invalid score!  Please enter a number. \n";
      discardLine(std::cin, std::numeric_limits<std::streamsize>::max());
      continue;
    }
    // At most 100 characters after the number are discarded, counting those
    // the scan took past it.
    discardLine(std::cin, 100 - overrun);
    if (score < 0.0) return;
    scores[(*numberOfScores)++] = score;
    if (*numberOfScores == kMaxScores) {
      reportFullTable();
      return;
    }
  }
}

void readScoresFromFile(const char* fileName, double scores[], int* numberOfScores) {
  *numberOfScores = 0;
  std::ifstream inFile(fileName);
  // A folder opens like a file but fails at the first read.
  if (inFile.is_open()) inFile.peek();
  if (!inFile.is_open() || inFile.bad()) {
    std::cout << "Error opening file <" << fileName << "> for reading!";
    return;
  }
  double score = 0.0;
  int overrun = 0;
  while (readNumber(inFile, &score, &overrun) == Read::kNumber) {
    if (*numberOfScores == kMaxScores) {
      reportFullTable();
      return;
    }
    std::cout << "Echo of score read from file " << score << '\n';
    scores[(*numberOfScores)++] = score;
    // The scan took an exponent letter that no digit followed ("85e"); the
    // text after the number begins with it, and so is not a number.
    if (overrun > 0) return;
  }
}

bool saveScores(const char* fileName, const double scores[], int numberOfScores) {
  std::ofstream outFile(fileName);
  if (!outFile.is_open()) {
    std::cout << "Error opening file <" << fileName << "> for writing!\n";
    return false;
  }
  for (int i = 0; i < numberOfScores; ++i) outFile << scores[i] << '\n';
  outFile.close();
  if (outFile.fail()) {
    std::cout << "Error writing file <" << fileName << ">!\n";
    return false;
  }
  return true;
}

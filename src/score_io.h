#ifndef SCORE_IO_H
#define SCORE_IO_H

// Score sources and the score file: filling the score table from the
// console or from a file, and writing it back to a file.

#include <cstddef>

// The score table holds at most this many scores.
constexpr int kMaxScores = 100;

class InputReader;

// Fills the table from the console, one score per prompt, until a negative
// score, the end of input or a full table; returns the count.
int readScoresInteractively(InputReader* console, double scores[]);

// The file's name is fileName[0..length), as typed; a name that holds a NUL
// byte names no file, and cannot be opened.

// Fills the table from the named score file, echoing each score, until the
// file ends, its text stops being a number or the table is full; returns
// the count. A file that cannot be read prints the reading error and
// leaves the table empty.
int readScoresFromFile(const char* fileName, std::size_t length, double scores[]);

// Writes the scores to the named file, one per line, replacing what it held
// only once they are all safely written. Returns false, after printing why,
// when the file cannot be opened or written.
bool saveScores(const char* fileName, std::size_t length, const double scores[],
                int numberOfScores);

#endif  // SCORE_IO_H

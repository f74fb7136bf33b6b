#ifndef BYTE_RUNS_H
#define BYTE_RUNS_H

// Runs of one kind of byte, which long number texts are mostly made of,
// found many bytes a step: where a run of blanks, of zeros or of digits
// ends.

#include <cstddef>

// A decimal digit, for the runs and the number grammar alike.
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

// The first byte from p on, up to end, that is not whitespace (kBlanks: a
// blank or \t \n \v \f \r), not 0 (kZeros), not a digit (kDigits); end
// where there is none. skipRun tests many bytes a step with SSE2 where the
// processor has it (every x86-64 does); skipRunPlain is the plain loop that
// other machines run, and gives the same.
enum class ByteRun { kBlanks, kZeros, kDigits };
const char* skipRun(ByteRun run, const char* p, const char* end);
const char* skipRunPlain(ByteRun run, const char* p, const char* end);

#endif  // BYTE_RUNS_H

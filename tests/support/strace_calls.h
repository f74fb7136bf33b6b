#ifndef STRACE_CALLS_H
#define STRACE_CALLS_H

// The system calls of a run as strace logs them, for the tests that make
// one call of a run fail, or stop or signal the program at it.

#include <string>
#include <vector>

// Whether strace can trace here; the tests that need it skip otherwise.
bool canTrace();

// A call as strace names it, and which call of that name it is in the whole
// run, counting from 1 as strace's "when" does.
struct Call {
  std::string name;
  int nth = 0;
  std::string line;  // as strace logged it
};

// strace's option that does what at this call alone: "error=EINTR", say.
std::vector<std::string> atCall(const Call& call, const std::string& what);

// The calls in strace's log of a run from the output that holds text to
// the next output or the end of the run.
std::vector<Call> callsAfterOutput(const std::string& log, const std::string& text);

#endif  // STRACE_CALLS_H

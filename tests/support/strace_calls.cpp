/*
 * Finds the system calls that a run makes after a given output, and builds the strace option that
 * tampers with one of them. A test can trace a run into a log, pick a Call from it and repeat the
 * run with that call disturbed.
 */
#include "strace_calls.h"

#include <map>
#include <sstream>

#include "run_program.h"
#include "test_files.h"

bool canTrace() {
  static const bool traces = !underStrace(programUnderTest(), {}).empty();
  return traces;
}

std::vector<std::string> atCall(const Call& call, const std::string& what) {
  // For the third write and "error=EINTR" this gives "inject=write:error=EINTR:when=3".
  return {"-e", "inject=" + call.name + ":" + what + ":when=" + std::to_string(call.nth)};
}

std::vector<Call> callsAfterOutput(const std::string& log, const std::string& text) {
  std::map<std::string, int> counts;
  std::vector<Call> calls;
  bool after = false;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t paren = line.find('(');
    // Lines starting with - or + report signals and exits, not calls.
    if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
    const std::string name = line.substr(0, paren);
    // Counted from the start of the log, before the wanted output too, because "when" counts that
    // way.
    const int nth = ++counts[name];
    const bool output = line.rfind("write(1, ", 0) == 0;
    if (after && (output || name == "exit_group")) break;
    if (after) calls.push_back({name, nth, line});
    if (output && line.find(text) != std::string::npos) after = true;
  }
  return calls;
}

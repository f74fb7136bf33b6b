/*
 * Builds command lines that put a program under strace or a preloaded library, and reads strace's
 * log to steer later runs. A test can log one run, let callsAfterOutput list the calls in a
 * stretch of it, and pass one through atCall into the options of underStrace for a second run. The
 * call's number hits the same call only if both runs make the same calls up to it. The log is
 * plain text, so the parsing here depends on strace's line format.
 */
#include "tracing.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "test_files.h"

namespace {

// Empty where strace traces here; else why it does not.
const std::string& tracingRefused() {
  // Probed once per process, as each probe starts children. The second one traces a trivial
  // program, because strace can be installed where ptrace is denied.
  static const std::string reason = []() -> std::string {
    if (runCommand({"sh", "-c", "command -v strace"}, "/", "").status != 0)
      return "strace not found: install it with 'apt-get install strace'";
    if (runCommand({"strace", "-o", "/dev/null", "true"}, "/", "").status != 0)
      return "strace cannot trace here: this process may not trace its children (ptrace)";
    return "";
  }();
  return reason;
}

}  // namespace

bool canTrace() { return tracingRefused().empty(); }

const std::string& whyNoTracing() { return tracingRefused(); }

std::vector<std::string> underStrace(const std::string& app,
                                     const std::vector<std::string>& options,
                                     const std::string& log) {
  return underStrace(std::vector<std::string>{app}, options, log);
}

std::vector<std::string> underStrace(const std::vector<std::string>& command,
                                     const std::vector<std::string>& options,
                                     const std::string& log) {
  if (!canTrace()) return {};
  // LeakSanitizer cannot run under a tracer; the rest of the sanitizers can.
  std::vector<std::string> argv = {"strace", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
  // Options must precede the command: strace takes the first word that is no option as the program
  // to run.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

pid_t waitForStoppedChild(const Session& session, const std::string& log, int timeoutMs,
                          int stops) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string parent = std::to_string(session.pid);
  const std::string stop = "--- stopped by SIGSTOP ---";
  do {
    // The log is read whole and counted afresh on each pass, and at least once even when timeoutMs
    // is 0.
    const std::string seen = readFile(log);
    int count = 0;
    for (std::size_t at = seen.find(stop); at != std::string::npos; at = seen.find(stop, at + 1))
      ++count;
    if (count >= stops) {
      pid_t child = -1;
      // Takes the first pid the kernel lists; child stays -1 if there is none to read.
      std::ifstream("/proc/" + parent + "/task/" + parent + "/children") >> child;
      return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

std::vector<std::string> refusingExchange(const std::vector<std::string>& command) {
  // The sanitizers' runtime would have to come first; and LeakSanitizer
  // cannot run where the caller puts this under a tracer, whose own
  // setting this one overrides.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> argv = {
      "env", std::string("LD_PRELOAD=") + REFUSE_EXCHANGE,
      "ASAN_OPTIONS=" + (asan != nullptr ? std::string(asan) + ":" : "") +
          "verify_asan_link_order=0:detect_leaks=0"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> atCall(const Call& call, const std::string& what) {
  // For call {"fsync", 2} and what "error=EIO" this gives -e inject=fsync:error=EIO:when=2.
  return {"-e", "inject=" + call.name + ":" + what + ":when=" + std::to_string(call.nth)};
}

std::vector<Call> callsAfterOutput(const std::string& log, const std::string& text) {
  std::map<std::string, int> counts;
  std::vector<Call> calls;
  bool after = false;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t paren = line.find('(');
    // Skips signal lines (---) and exit lines (+++), which are not calls.
    if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
    const std::string name = line.substr(0, paren);
    // Counted before the wanted output too, so that nth is the position in the whole run.
    const int nth = ++counts[name];
    const bool output = line.rfind("write(1, ", 0) == 0;
    if (after && (output || name == "exit_group")) break;
    if (after) calls.push_back({name, nth, line});
    // Set last, so the matching output is not listed itself. The text is compared with the line as
    // strace prints it, escapes and shortened strings included.
    if (output && line.find(text) != std::string::npos) after = true;
  }
  return calls;
}

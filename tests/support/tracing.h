#ifndef TRACING_H
#define TRACING_H

// The program under strace, for the tests that make one call of a run
// fail, or stop or signal the program at it, and the calls of a run as
// strace logs them; and the program on a file system that cannot exchange
// two names.

#include <sys/types.h>

#include <string>
#include <vector>

#include "run_program.h"

// Whether strace can trace here; the tests that need it skip otherwise,
// with whyNoTracing() as their reason.
bool canTrace();
const std::string& whyNoTracing();

// The command line that runs app under strace with the given options, such
// as a fault to inject, tracing into log; empty when strace cannot trace
// here, so that the caller can skip.
std::vector<std::string> underStrace(const std::string& app,
                                     const std::vector<std::string>& options,
                                     const std::string& log = "/dev/null");
// The same for a command line of its own, such as the program under prlimit.
std::vector<std::string> underStrace(const std::vector<std::string>& command,
                                     const std::vector<std::string>& options,
                                     const std::string& log = "/dev/null");

// The child of the session's process, the program that strace runs, once
// strace has logged into log that it stopped on a SIGSTOP, stops times in
// all; -1 when that has not happened within timeoutMs.
pid_t waitForStoppedChild(const Session& session, const std::string& log, int timeoutMs,
                          int stops = 1);

// The command line that runs command with a renameat2 that refuses to
// exchange two names (EINVAL), as NFS, SMB and many FUSE file systems do.
std::vector<std::string> refusingExchange(const std::vector<std::string>& command);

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

#endif  // TRACING_H

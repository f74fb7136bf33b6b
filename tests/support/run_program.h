#ifndef RUN_PROGRAM_H
#define RUN_PROGRAM_H

// Runs the program as a child process, for the whole-program tests.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The program under test: the one that $SCORES_PROGRAM names (an installed
// one, say), else the one this build made.
const std::string& programUnderTest();

struct RunResult {
  std::string out;        // standard output, unless it went to a file
  std::string err;        // standard error
  int status = -1;        // exit status, or -1 when it did not exit normally
  bool timedOut = false;  // killed after the time limit
};

// Runs the program in workDir with input on its standard input, until it
// ends or timeoutMs passes. With outPath set, standard output goes to that
// file instead of being captured. The child calls prepare, if given, just
// before it starts the program: to set a limit, say.
RunResult runProgram(const std::string& app, const std::string& workDir, const std::string& input,
                     int timeoutMs = 10000, const std::string& outPath = "",
                     const std::function<void()>& prepare = {});

// Runs argv as runProgram runs the program; argv[0] is looked for on the
// PATH.
RunResult runCommand(const std::vector<std::string>& argv, const std::string& workDir,
                     const std::string& input, int timeoutMs = 10000,
                     const std::string& outPath = "", const std::function<void()>& prepare = {});

// A program run driven over pipes, answer by answer.
struct Session {
  pid_t pid = -1;
  int in = -1;       // the program's standard input
  int out = -1;      // the program's standard output
  std::string seen;  // all output read so far
};

// Starts the program in workDir; false when it cannot be started.
bool startSession(const std::string& app, const std::string& workDir, Session* session);

// Starts argv as startSession starts the program; the child calls prepare,
// if given, just before it starts argv.
bool startCommand(const std::vector<std::string>& argv, const std::string& workDir,
                  Session* session, const std::function<void()>& prepare = {});

// Waits until the output read so far ends with text; false after timeoutMs.
bool waitForOutput(Session* session, const std::string& text, int timeoutMs);

// Writes text to the program's standard input.
bool sendInput(Session* session, const std::string& text);

// Closes the program's input, reads the rest of its output and returns its
// exit status, or -1 when it does not end within timeoutMs.
int finishSession(Session* session, int timeoutMs);

// Starts the program in workDir on a new pseudo-terminal, as a person runs
// it: canonical line editing with echo, Backspace erasing and Ctrl-D ending
// a read. Input and output both go through session->in.
bool startTerminal(const std::string& app, const std::string& workDir, Session* session);

// Reads the rest of a terminal's output until the program ends and returns
// its exit status, or -1 when it does not end within timeoutMs.
int finishTerminal(Session* session, int timeoutMs);

// What a terminal shows after output text: lines without trailing blanks,
// with carriage returns, line breaks and backspaces applied.
std::string renderScreen(const std::string& text);

#endif  // RUN_PROGRAM_H

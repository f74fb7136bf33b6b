#ifndef RUN_PROGRAM_H
#define RUN_PROGRAM_H

// Runs the built program as a child process, for the whole-program tests.

#include <sys/types.h>

#include <string>

struct RunResult {
  std::string out;        // standard output, unless it went to a file
  std::string err;        // standard error
  int status = -1;        // exit status, or -1 when it did not exit normally
  bool timedOut = false;  // killed after the time limit
};

// Runs the program in workDir with input on its standard input, until it
// ends or timeoutMs passes. With outPath set, standard output goes to that
// file instead of being captured.
RunResult runProgram(const std::string& app, const std::string& workDir, const std::string& input,
                     int timeoutMs = 10000, const std::string& outPath = "");

// A program run driven over pipes, answer by answer.
struct Session {
  pid_t pid = -1;
  int in = -1;       // the program's standard input
  int out = -1;      // the program's standard output
  std::string seen;  // all output read so far
};

// Starts the program in workDir; false when it cannot be started.
bool startSession(const std::string& app, const std::string& workDir, Session* session);

// Waits until the output read so far ends with text; false after timeoutMs.
bool waitForOutput(Session* session, const std::string& text, int timeoutMs);

// Writes text to the program's standard input.
bool sendInput(Session* session, const std::string& text);

// Closes the program's input, reads the rest of its output and returns its
// exit status, or -1 when it does not end within timeoutMs.
int finishSession(Session* session, int timeoutMs);

// Makes a new empty folder under the system's temporary folder.
std::string makeTempDir();

// Removes a folder and everything in it.
void removeTree(const std::string& path);

#endif  // RUN_PROGRAM_H

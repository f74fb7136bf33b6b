/*
 * Runs programs as child processes, over pipes or a pseudo-terminal, and gathers their output and
 * exit status. runCommand does a whole run in one call: a single poll loop feeds the input and
 * reads both output streams, then reap collects the child. For a dialogue, startCommand or
 * startTerminal fills a Session, waitForOutput and sendInput take turns on it, and finishSession
 * or finishTerminal ends it. The finishing function must match the starting one, because a
 * terminal session has one descriptor for both directions.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

const std::string& programUnderTest() {
  // The environment is read on the first call only; a later change of SCORES_PROGRAM has no
  // effect.
  static const std::string program = [] {
    const char* given = std::getenv("SCORES_PROGRAM");
    return std::string(given != nullptr ? given : BUILT_PROGRAM);
  }();
  return program;
}

namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is a runaway program; the run is cut off there.
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;

// Never negative, because poll takes a negative timeout as no limit. Part milliseconds are
// dropped: with 0.4 ms left the result is 0, and the deadline counts as reached.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// In a child about to start a program: every signal at its default and
// none blocked, as a shell gives them, whatever this test inherited (nohup
// ignores SIGHUP, a background job of a script SIGINT, and the tests
// themselves ignore SIGPIPE).
void giveDefaultSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    // These two signals cannot be given another handling.
    if (signal != SIGKILL && signal != SIGSTOP) static_cast<void>(std::signal(signal, SIG_DFL));
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts argv in workDir with the given descriptors as its standard
// streams, and the signals a shell would give it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& workDir, int in, int out,
            int err, const std::function<void()>& prepare = {}) {
  // A program may end before taking all its input.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  // The extra element stays null and ends the list for execvp. The pointers lead into argv's own
  // strings, so nothing is copied.
  std::vector<char*> args(argv.size() + 1, nullptr);
  std::transform(argv.begin(), argv.end(), args.begin(),
                 [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  const pid_t pid = fork();
  // The parent leaves here, also with -1 when fork failed; everything below runs in the child.
  if (pid != 0) return pid;
  if (chdir(workDir.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Without this the child would keep a copy of the write end of its own input pipe and never see
  // the end of its input.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  giveDefaultSignals();
  // Runs last before the program starts, with folder, streams and signals already set, and changes
  // only the child.
  if (prepare) prepare();
  execvp(args[0], args.data());
  _exit(127);
}

// Reads what is there from fd into text; false once it is closed.
bool drain(int fd, std::string* text) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  // Nothing to read just now is not the end, so the descriptor still counts as open.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  text->append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Waits for the child, killing it at the deadline; its exit status or -1.
int reap(pid_t pid, Clock::time_point deadline, bool* timedOut) {
  int status = 0;
  for (;;) {
    // The child is asked for before the clock is checked, so one that has already ended gives its
    // status even when no time is left.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (msLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      // After SIGKILL this wait may block: it collects the child, which would otherwise remain as
      // a zombie.
      waitpid(pid, &status, 0);
      *timedOut = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A child ended by a signal gives -1 as well; timedOut tells that from a run cut off here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult runProgram(const std::string& app, const std::string& workDir, const std::string& input,
                     int timeoutMs, const std::string& outPath,
                     const std::function<void()>& prepare) {
  return runCommand({app}, workDir, input, timeoutMs, outPath, prepare);
}

RunResult runCommand(const std::vector<std::string>& argv, const std::string& workDir,
                     const std::string& input, int timeoutMs, const std::string& outPath,
                     const std::function<void()>& prepare) {
  RunResult result;
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
  int outTarget = outPipe[1];
  // The file must exist already, as it is not created. The output pipe then has no writer left,
  // and result.out stays empty.
  if (!outPath.empty()) outTarget = open(outPath.c_str(), O_WRONLY);
  const pid_t pid = spawn(argv, workDir, inPipe[0], outTarget, errPipe[1], prepare);
  // The parent drops its copies of the child's ends. While it held a write end, reading would
  // never come to an end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (outTarget != outPipe[1]) close(outTarget);
  // A blocking write of a large input could hang both sides: the child waiting for its output to
  // be read, this process for its input to be taken.
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t written = 0;
  int in = inPipe[1];
  // With nothing to send, the child sees the end of its input at once.
  if (input.empty()) {
    close(in);
    in = -1;
  }
  bool outOpen = true;
  bool errOpen = true;
  while ((outOpen || errOpen) && msLeft(deadline) > 0 &&
         result.out.size() + result.err.size() < kMaxOutput) {
    pollfd fds[3] = {{outPipe[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                     {errPipe[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                     {in, POLLOUT, 0}};
    if (poll(fds, in >= 0 ? 3 : 2, msLeft(deadline)) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) outOpen = drain(outPipe[0], &result.out);
    if (fds[1].revents != 0) errOpen = drain(errPipe[0], &result.err);
    if (in >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in, input.data() + written, input.size() - written);
      // A pipe may take only part of the input: if 65536 of 100000 bytes went in, the next write
      // sends the remaining 34464.
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that no longer reads shows up as a write error, since SIGPIPE is ignored. Only the
      // input is given up; its output is still read.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in);
        in = -1;
      }
    }
  }
  if (in >= 0) close(in);
  close(outPipe[0]);
  close(errPipe[0]);
  // The same deadline covers reading and ending, so the child gets just the time that is left.
  result.status = reap(pid, deadline, &result.timedOut);
  return result;
}

bool startSession(const std::string& app, const std::string& workDir, Session* session) {
  return startCommand({app}, workDir, session);
}

bool startCommand(const std::vector<std::string>& argv, const std::string& workDir,
                  Session* session, const std::function<void()>& prepare) {
  int inPipe[2];
  int outPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0) return false;
  // Errors go to the test's own standard error and do not appear in session->seen.
  session->pid = spawn(argv, workDir, inPipe[0], outPipe[1], 2, prepare);
  close(inPipe[0]);
  close(outPipe[1]);
  session->in = inPipe[1];
  session->out = outPipe[0];
  return session->pid > 0;
}

bool waitForOutput(Session* session, const std::string& text, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Compares with the end of everything seen since the start, so text that already stands there is
  // found without reading.
  const auto endsWithText = [&] {
    return session->seen.size() >= text.size() &&
           session->seen.compare(session->seen.size() - text.size(), text.size(), text) == 0;
  };
  while (!endsWithText()) {
    pollfd fd = {session->out, POLLIN, 0};
    if (poll(&fd, 1, msLeft(deadline)) <= 0) return false;
    if (!drain(session->out, &session->seen)) return endsWithText();
  }
  return true;
}

bool sendInput(Session* session, const std::string& text) {
  return write(session->in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int finishSession(Session* session, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Closing the input first tells the program that no more will come; reading on then keeps it
  // from blocking on a full pipe.
  close(session->in);
  pollfd fd = {session->out, POLLIN, 0};
  while (poll(&fd, 1, msLeft(deadline)) > 0 && drain(session->out, &session->seen)) {
  }
  close(session->out);
  bool timedOut = false;
  return reap(session->pid, deadline, &timedOut);
}

bool startTerminal(const std::string& app, const std::string& workDir, Session* session) {
  int master = -1;
  int slave = -1;
  winsize size = {24, 80, 0, 0};
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return false;
  termios mode = {};
  tcgetattr(slave, &mode);
  // Set explicitly, so the result does not hang on the system's defaults. With ONLCR a printed
  // "\n" arrives as "\r\n", and with ECHO the text sent is seen among the output.
  mode.c_iflag |= ICRNL;
  mode.c_oflag |= OPOST | ONLCR;
  mode.c_lflag |= ICANON | ECHO | ECHOE;
  mode.c_cc[VEOF] = 0x04;    // Ctrl-D
  mode.c_cc[VERASE] = 0x7f;  // Backspace
  tcsetattr(slave, TCSANOW, &mode);

  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    // login_tty makes the slave the controlling terminal and the three standard streams of a new
    // session.
    if (login_tty(slave) != 0 || chdir(workDir.c_str()) != 0) _exit(126);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    giveDefaultSignals();
    char* argv[] = {const_cast<char*>(app.c_str()), nullptr};
    // No search through PATH, and a relative app is looked up from workDir, which is already the
    // current folder.
    execv(app.c_str(), argv);
    _exit(127);
  }
  // An open slave in this process would keep the terminal alive after the program's end.
  close(slave);
  session->pid = pid;
  session->in = master;
  session->out = master;
  return pid > 0;
}

int finishTerminal(Session* session, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The master reads fail once the program has ended and the terminal closed.
  pollfd fd = {session->out, POLLIN, 0};
  while (poll(&fd, 1, msLeft(deadline)) > 0 && drain(session->out, &session->seen)) {
  }
  bool timedOut = false;
  const int status = reap(session->pid, deadline, &timedOut);
  // Closed once, as in and out are the same descriptor, and only after reaping, since closing the
  // master hangs up the terminal. The input gets no end here: a program waiting for it must be
  // sent Ctrl-D beforehand.
  close(session->out);
  return status;
}

// Replays the text as a terminal would show it, with the cursor in the last line. "85\b \b" steps
// back onto the 5, blanks it and steps back again, which leaves "8" once the blanks at the end are
// cut.
std::string renderScreen(const std::string& text) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (static_cast<unsigned char>(c) >= ' ') {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  std::string screen;
  for (std::string& line : lines) {
    // In a blank line nothing is found, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line + "\n";
  }
  return screen;
}

/*
 * Builds the input and expected output of save runs, starts the program under strace or as another
 * user, and reads or sets the file state that tests compare. The text builders nest, so a changed
 * prompt constant reaches the expectations built on it. SaveTest makes its program copy and its
 * log folder on first use, and remembers folders made append-only until TearDown. Traced runs
 * leave a log under logs(), which is then searched for the stop or for the save's calls.
 */
#include "save_fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

std::string saveFiveTo(const std::vector<std::string>& names) {
  // Names {"a", "b"} give "i\n5\n-1\ny\na\ny\nb\n"; no "n" follows, so the input simply ends after
  // the last name.
  std::string input = "i\n5\n-1\n";
  for (const std::string& name : names) input += "y\n" + name + "\n";
  return input;
}

std::string writeError(const std::string& name) { return "Error writing file <" + name + ">!\n"; }

std::string writeErrorThenNo(const std::string& name) {
  return writeError(name) + kSave + kNotSaved;
}

std::string openError(const std::string& name) {
  return "Error opening file <" + name + "> for writing!\n";
}

std::string fiveNotWritten(const std::string& name) {
  return kFiveTyped + kSaveName + writeErrorThenNo(name);
}

std::string fiveRefused(const std::string& name) {
  return kFiveTyped + kSaveName + openError(name) + kSave + kNotSaved;
}

struct stat statusOf(const std::string& path) {
  struct stat status = {};
  // A symbolic link is reported itself, not its target.
  lstat(path.c_str(), &status);
  return status;
}

bool setFlags(const std::string& path, int flags, bool on) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int now = 0;
  bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
  // Changing the flags just read leaves the file's other flags as they were.
  now = on ? now | flags : now & ~flags;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
  if (fd >= 0) close(fd);
  return set;
}

int flagsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

void SaveTest::TearDown() {
  // Entries of an append-only folder cannot be removed, so the flag has to go before any clean-up.
  for (const std::string& folder : appendOnly_) setAppendOnly(folder, false);
  for (const std::string& dir : {bin_, logs_})
    if (!dir.empty()) removeTree(dir);
  FolderTest::TearDown();
}

std::string SaveTest::program() {
  if (bin_.empty()) {
    bin_ = makeTempDir();
    fs::copy_file(programUnderTest(), bin_ + "/scores");
    fs::permissions(bin_, fs::perms(0755));
  }
  return bin_ + "/scores";
}

RunResult SaveTest::runUnprivileged(const std::string& input) {
  return runProgram(program(), dir_, input, 10000, "", dropPrivileges);
}

pid_t SaveTest::startStopped(const std::vector<std::string>& stop, const std::string& name,
                             const std::string& input, Session* session) {
  const std::string log = logs() + "/" + name;
  // A log of an earlier run under that name would tell of its stop.
  fs::remove(log);
  const std::vector<std::string> traced = underStrace(programUnderTest(), stop, log);
  if (traced.empty() || !startCommand(traced, dir_, session) || !sendInput(session, input))
    return -1;
  // The pid found here is the one to send SIGCONT; the session still has to be finished
  // separately.
  const pid_t stopped = waitForStoppedChild(*session, log, 5000);
  if (stopped < 0) {
    ADD_FAILURE() << "the program did not stop:\n" << readFile(log);
    kill(session->pid, SIGKILL);
  }
  return stopped;
}

void SaveTest::writeOneAndTwoLinks() {
  write("old.txt", "old\n");
  write("a.txt", "old\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
}

bool SaveTest::setAppendOnly(const std::string& folder, bool on) {
  const bool set = setFlags(folder, FS_APPEND_FL, on);
  // Clearing adds nothing here, so TearDown can call this while it loops over appendOnly_.
  if (set && on) appendOnly_.push_back(folder);
  return set;
}

std::vector<Call> SaveTest::callsOfTheSave(const std::string& input,
                                           const std::vector<std::string>& command,
                                           const std::vector<std::string>& options) {
  const std::string log = logs() + "/calls";
  // By default strace cuts strings at 32 bytes; a longer limit keeps more of a prompt for
  // callsAfterOutput to match.
  std::vector<std::string> all = {"-s", "100"};
  all.insert(all.end(), options.begin(), options.end());
  const std::vector<std::string> traced = underStrace(command, all, log);
  if (traced.empty()) return {};
  runCommand(traced, dir_, input);
  return callsAfterOutput(log, kSaveName);
}

std::string SaveTest::logs() {
  if (logs_.empty()) logs_ = makeTempDir();
  return logs_;
}

int holdWriteLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  // Zero l_start and l_len cover the file to its end, however far it grows. The lock belongs to
  // the process: closing any other descriptor it has on this file releases it too.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

pid_t lockWaiter(ino_t inode) {
  std::istringstream lines(readFile("/proc/locks"));
  for (std::string line; std::getline(lines, line);) {
    // "1: -> POSIX  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF"
    std::istringstream fields(line);
    // A waiter's line has "->" as field[1] and "WRITE" as field[4]; a holder's line lacks the
    // arrow, so its fields shift and fail the test below.
    std::vector<std::string> field(5);
    for (std::string& f : field) fields >> f;
    pid_t pid = -1;
    std::string device;
    fields >> pid >> device;
    const std::string& arrow = field[1];
    const std::string& mode = field[4];
    // The leading colon keeps inode 77 from matching "08:02:177"; the size check below keeps the
    // subtraction from wrapping.
    const std::string ending = ":" + std::to_string(inode);
    if (arrow == "->" && mode == "WRITE" && device.size() > ending.size() &&
        device.compare(device.size() - ending.size(), ending.size(), ending) == 0)
      return pid;
  }
  return -1;
}

bool writesTheFive(const Call& call) {
  return (call.name == "write" || call.name == "pwrite64") &&
         call.line.find(", \"5\\n\", 2") != std::string::npos &&
         call.line.rfind("write(1, ", 0) != 0;
}

void limitFileSize() {
  const rlimit limit = {kFileSizeLimit, kFileSizeLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Save tests: the built program saves over files of every kind, under the
// faults a disk and a busy machine bring. The saved file, the old file, the
// output and the folder left behind are compared.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_texts.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// A keyboard run of the one score 5, up to the save question.
const std::string kFiveTyped =
    kSource + repeat(kPrompt, 2) + listing({"5"}) + average("5.0") + kSave;

// The input that types 5 and saves it to each name in turn.
std::string saveFiveTo(const std::vector<std::string>& names) {
  std::string input = "i\n5\n-1\n";
  for (const std::string& name : names) input += "y\n" + name + "\n";
  return input;
}

// The user that root becomes to run the program without privileges, and a
// group that user is made a member of besides its own.
constexpr uid_t kNobody = 65534;
constexpr gid_t kMemberGroup = 4242;
// The exit status of a child that could not become that user.
constexpr int kCannotDrop = 125;

const bool kRoot = geteuid() == 0;

// In a child about to start the program: as root, becomes kNobody, with
// kMemberGroup among its groups; as anyone else, stays who it is.
void dropPrivileges() {
  if (!kRoot) return;
  const gid_t groups[] = {kMemberGroup};
  if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0)
    _exit(kCannotDrop);
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override {
    for (const std::string& mounted : mounts_) umount2(mounted.c_str(), MNT_DETACH);
    for (const std::string& folder : appendOnly_) setAppendOnly(folder, false);
    for (const std::string& dir : {bin_, logs_})
      if (!dir.empty()) removeTree(dir);
    removeTree(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  // A copy of the program that an unprivileged user may run, wherever the
  // build is.
  std::string program() {
    if (bin_.empty()) {
      bin_ = makeTempDir();
      fs::copy_file(programUnderTest(), bin_ + "/scores");
      fs::permissions(bin_, fs::perms(0755));
    }
    return bin_ + "/scores";
  }

  // Runs the program as a user without privileges (see dropPrivileges).
  RunResult runUnprivileged(const std::string& input) {
    return runProgram(program(), dir_, input, 10000, "", dropPrivileges);
  }

  // Starts the program under strace, which stops it (SIGSTOP) at the call
  // that stop names, and types input; the stopped program's pid, or -1
  // when it did not stop. name names strace's log.
  pid_t startStopped(const std::vector<std::string>& stop, const std::string& name,
                     const std::string& input, Session* session) {
    if (logs_.empty()) logs_ = makeTempDir();
    const std::string log = logs_ + "/" + name;
    const std::vector<std::string> traced = underStrace(programUnderTest(), stop, log);
    if (traced.empty() || !startCommand(traced, dir_, session) || !sendInput(session, input))
      return -1;
    const pid_t stopped = waitForStoppedChild(*session, log, 5000);
    if (stopped < 0) {
      ADD_FAILURE() << "the program did not stop:\n" << readFile(log);
      kill(session->pid, SIGKILL);
    }
    return stopped;
  }

  // Whether strace can trace here; the tests that need it skip otherwise.
  static bool canTrace() { return !underStrace(programUnderTest(), {}).empty(); }

  // Mounts a tmpfs file system with the given options on a new folder;
  // false where this process may not mount.
  bool mountTmpfs(const std::string& name, const std::string& options) {
    fs::create_directory(path(name));
    if (mount("tmpfs", path(name).c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(path(name));
    return true;
  }

  // Sets or clears a folder's append-only flag; false where that fails.
  bool setAppendOnly(const std::string& folder, bool on) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    if (set && on) appendOnly_.push_back(folder);
    return set;
  }

  // A call of a save, as strace names it, and which call of that name it
  // is in the whole run, counting from 1 as strace's "when" does.
  struct Call {
    std::string name;
    int nth = 0;
    std::string line;  // as strace logged it
  };

  // strace's option that does what at this call alone: "error=EINTR", say.
  static std::vector<std::string> atCall(const Call& call, const std::string& what) {
    return {"-e", "inject=" + call.name + ":" + what + ":when=" + std::to_string(call.nth)};
  }

  // Which of the calls is the first of the save's signal guard: from there
  // on, signals wait for the save's end. calls.size() where none is.
  static std::size_t guardStart(const std::vector<Call>& calls) {
    std::size_t guard = 0;
    while (guard < calls.size() && calls[guard].line.rfind("rt_sigprocmask(SIG_BLOCK", 0) != 0)
      ++guard;
    return guard;
  }

  // The calls a save makes, traced in a run of input: from the prompt for
  // the save's name to the next output. Empty where strace cannot trace.
  std::vector<Call> callsOfTheSave(const std::string& input,
                                   const std::vector<std::string>& command = {programUnderTest()}) {
    if (logs_.empty()) logs_ = makeTempDir();
    const std::string log = logs_ + "/calls";
    const std::vector<std::string> traced = underStrace(command, {"-s", "100"}, log);
    if (traced.empty()) return {};
    runCommand(traced, dir_, input);
    std::map<std::string, int> counts;
    std::vector<Call> calls;
    bool inSave = false;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t paren = line.find('(');
      if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
      const std::string name = line.substr(0, paren);
      const int nth = ++counts[name];
      const bool output = line.rfind("write(1, ", 0) == 0;
      if (inSave && (output || name == "exit_group")) break;
      if (inSave) calls.push_back({name, nth, line});
      if (output && line.find(kSaveName) != std::string::npos) inSave = true;
    }
    return calls;
  }

  std::string dir_;
  std::string bin_;   // a copy of the program, once made
  std::string logs_;  // strace's logs, where a test keeps them
  std::vector<std::string> mounts_;
  std::vector<std::string> appendOnly_;
};

// The status of a file, or all zero where it has none.
struct stat statusOf(const std::string& path) {
  struct stat status = {};
  lstat(path.c_str(), &status);
  return status;
}

// The error of a save that could not be written, and what follows when the
// person then answers "n".
std::string writeError(const std::string& name) { return "Error writing file <" + name + ">!\n"; }
std::string writeErrorThenNo(const std::string& name) {
  return writeError(name) + kSave + kNotSaved;
}

// What a listing shows for a file that is not there.
const std::string kAbsent = "(absent)";

// A run that types 5, fails to save it to name, and saves nothing.
std::string fiveNotWritten(const std::string& name) {
  return kFiveTyped + kSaveName + writeErrorThenNo(name);
}

// A run that reads big.txt, 100 scores of 123456.789, up to the save name.
const std::string kBigRead =
    kSource + kReadName + repeat("Echo of score read from file 123457\n", 100) +
    listing(std::vector<std::string>(100, "123457")) + average("123456.8") + kSave + kSaveName;

// A file-size limit makes the save fail, as a full disk would: the old file
// stays whole byte for byte, the failure is told, the save question comes
// again and no new file is left about. So by each route: a file of one link
// is replaced by a rename; a hard-linked file, and a file in a folder that
// admits no new file, are written in place. The limit's signal ends no run,
// whether it is ignored or at its default.
TEST_F(SaveTest, FileSizeLimitKeepsOldFile) {
  fs::permissions(dir_, fs::perms(0777));
  fs::create_directory(path("fixed"));
  struct Case {
    const char* name;
    std::string saveTo;
    bool unprivileged;  // the folder admits no new file only to a user without privileges
  };
  const Case cases[] = {{"OneLink", "old.txt", false},
                        {"HardLinked", "linked.txt", false},
                        {"FolderAdmitsNoNewFile", "fixed/old.txt", true}};
  for (const Case& c : cases) {
    for (const bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ at default"));
      write("old.txt", "1\n2\n3\n");
      write("linked.txt", "1\n2\n3\n");
      fs::create_hard_link(path("linked.txt"), path("other-name.txt"));
      fs::permissions(path("fixed"), fs::perms(0777));
      write("fixed/old.txt", "1\n2\n3\n");
      fs::permissions(path("fixed/old.txt"), fs::perms(0666));
      fs::permissions(path("fixed"), fs::perms(0555));
      write("big.txt", repeat("123456.789\n", 100));
      const Files before = listFolder(dir_);
      const auto limitFileSize = [&] {
        if (c.unprivileged) dropPrivileges();
        static_cast<void>(std::signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL));
        const rlimit limit = {512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
      };
      const RunResult r =
          runProgram(c.unprivileged ? program() : programUnderTest(), dir_,
                     "f\nbig.txt\ny\n" + c.saveTo + "\nn\n", 10000, "", limitFileSize);
      if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";

      EXPECT_EQ(kBigRead + writeErrorThenNo(c.saveTo), r.out);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(before, listFolder(dir_));
      EXPECT_EQ("1\n2\n3\n", readFile(path(c.saveTo)));
      fs::permissions(path("fixed"), fs::perms(0777));
      fs::remove(path("other-name.txt"));
    }
  }
}

// Saves to one name at the same moment end as one whole save, never a mix:
// to a name that is new at first, by renames, and to a hard-linked file,
// written in place, where each save waits for the one before.
TEST_F(SaveTest, ConcurrentSavesEndAsOneSave) {
  constexpr int kRuns = 40;
  write("linked.txt", "old\n");
  fs::create_hard_link(path("linked.txt"), path("other-name.txt"));
  Files expected = listFolder(dir_);
  for (const std::string name : {"same.txt", "linked.txt"}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(name + ", round " + std::to_string(round));
      // Each run saves a table of its own length, so that a mix would show.
      std::vector<std::string> saves;
      std::vector<Session> sessions(kRuns);
      for (int k = 1; k <= kRuns; ++k) {
        const std::string line = std::to_string(k) + "\n";
        saves.push_back(repeat(line, 2 * k));
        Session& session = sessions[static_cast<std::size_t>(k - 1)];
        ASSERT_TRUE(startSession(programUnderTest(), dir_, &session));
        ASSERT_TRUE(sendInput(&session, "i\n" + saves.back() + "-1\ny\n"));
      }
      for (Session& session : sessions) ASSERT_TRUE(waitForOutput(&session, kSaveName, 5000));
      for (Session& session : sessions) ASSERT_TRUE(sendInput(&session, name + "\n"));
      for (Session& session : sessions) {
        EXPECT_EQ(0, finishSession(&session, 5000));
        EXPECT_EQ(std::string::npos, session.seen.find("Error")) << session.seen;
      }

      const std::string saved = readFile(path(name));
      EXPECT_NE(saves.end(), std::find(saves.begin(), saves.end(), saved)) << saved;
      expected[name] = saved;
      if (name == "linked.txt") expected["other-name.txt"] = saved;
      EXPECT_EQ(expected, listFolder(dir_)) << "a new file was left behind";
    }
  }
}

// The save replaces the file that the name led to when it was opened, and
// no other. Here another user swaps the name for a symbolic link to a file of
// theirs while the save runs, which strace stops at a chosen call: stopped
// at the sync of the new file, the save finds the name changed and writes
// the file it opened in place; stopped at its last look at the name before
// the rename, the link itself is replaced. The linked file stays untouched.
TEST_F(SaveTest, NameSwappedForALinkDuringTheSave) {
  logs_ = makeTempDir();
  const std::string looks = logs_ + "/looks";
  const std::vector<std::string> counting = underStrace(
      programUnderTest(), {"-P", dir_, "-e", "trace=newfstatat,renameat,renameat2"}, looks);
  if (counting.empty()) GTEST_SKIP() << "strace cannot trace here";
  write("f.txt", "old\n");
  ASSERT_EQ(0, runCommand(counting, dir_, saveFiveTo({"f.txt"})).status);
  // The looks at the name in its folder, up to the rename.
  int lastLook = 0;
  std::istringstream lines(readFile(looks));
  for (std::string line; std::getline(lines, line) && line.rfind("rename", 0) != 0;)
    if (line.rfind("newfstatat", 0) == 0) ++lastLook;
  ASSERT_GT(lastLook, 0);

  struct Case {
    const char* name;
    std::vector<std::string> stop;
    std::string nameHolds;  // empty where the name stays the link
    std::string moved;      // what the file opened and then moved away holds
  };
  const Case cases[] = {
      {"StoppedAtTheSync", {"-e", "inject=fsync:signal=SIGSTOP:when=1"}, "", "5\n"},
      {"StoppedAtTheLastLook",
       {"-P", dir_, "-e", "trace=newfstatat", "-e",
        "inject=newfstatat:signal=SIGSTOP:when=" + std::to_string(lastLook)},
       "5\n",
       "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(dir_);
    fs::create_directory(dir_);
    write("f.txt", "old\n");
    write("theirs.txt", "theirs\n");
    Session session;
    const pid_t stopped = startStopped(c.stop, c.name, saveFiveTo({"f.txt"}), &session);
    ASSERT_GT(stopped, 0);
    fs::rename(path("f.txt"), path("moved.txt"));
    fs::create_symlink("theirs.txt", path("f.txt"));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(kFiveTyped + kSaveName, session.seen);

    EXPECT_EQ("theirs\n", readFile(path("theirs.txt")));
    EXPECT_EQ(c.moved, readFile(path("moved.txt")));
    EXPECT_EQ(c.nameHolds.empty(), fs::is_symlink(path("f.txt")));
    EXPECT_EQ(c.nameHolds.empty() ? "theirs\n" : c.nameHolds, readFile(path("f.txt")));
    EXPECT_EQ(3u, listFolder(dir_).size()) << "a new file was left behind";
  }
}

// A file that someone makes under the name while the save fills its new
// file is not replaced blindly: the save starts again and replaces it as it
// replaces any file, keeping what was set on it.
TEST_F(SaveTest, NameMadeMeanwhile) {
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  Session session;
  const pid_t stopped = startStopped({"-e", "inject=fsync:signal=SIGSTOP:when=1"}, "made",
                                     saveFiveTo({"new.txt"}), &session);
  ASSERT_GT(stopped, 0);
  write("new.txt", "theirs\n");
  fs::permissions(path("new.txt"), fs::perms(0600));
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
  EXPECT_EQ((Files{{"new.txt", "5\n"}}), listFolder(dir_));
  EXPECT_EQ(fs::perms(0600), fs::status(path("new.txt")).permissions());
}

// An in-place write holds a lock on the file from before its first write to
// its end, so that another save of the file waits for it.
TEST_F(SaveTest, InPlaceWriteHoldsALock) {
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  write("a.txt", "old\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  Session session;
  const pid_t stopped = startStopped({"-e", "inject=pwrite64:signal=SIGSTOP:when=1"}, "lock",
                                     saveFiveTo({"a.txt"}), &session);
  ASSERT_GT(stopped, 0);
  // Which lock would keep another save from writing the file now.
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int fd = open(path("b.txt").c_str(), O_RDWR);
  const bool probed = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0;
  if (fd >= 0) close(fd);
  EXPECT_TRUE(probed);
  EXPECT_EQ(F_WRLCK, probe.l_type);
  EXPECT_EQ(stopped, probe.l_pid);
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ((Files{{"a.txt", "5\n"}, {"b.txt", "5\n"}}), listFolder(dir_));
}

// A new file that can only be made directly, under its own name, and then
// cannot be written whole, is removed again: no file is left under the name.
TEST_F(SaveTest, DirectlyMadeFileRemovedWhenNotWhole) {
  const std::string fresh(250, 'f');
  fs::create_symlink(fresh, path("to-fresh"));
  write("big.txt", repeat("123456.789\n", 100));
  const auto limitFileSize = [] {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    const rlimit limit = {512, 512};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  const RunResult r = runProgram(programUnderTest(), dir_, "f\nbig.txt\ny\nto-fresh\nn\n", 10000,
                                 "", limitFileSize);
  EXPECT_EQ(kBigRead + writeErrorThenNo("to-fresh"), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(fs::is_symlink(path("to-fresh")));
  EXPECT_FALSE(fs::exists(path(fresh)));
  EXPECT_EQ(2u, listFolder(dir_).size()) << "a new file was left behind";
}

// Where the file system cannot reserve room (ext2), the part past the old
// end is written first, and cut off again when the disk is full: the old
// content stays whole, to its length.
TEST_F(SaveTest, FullDiskThatCannotReserveRoom) {
  std::ofstream(path("disk.img")).close();
  fs::resize_file(path("disk.img"), 256 << 10);
  fs::create_directory(path("ext2"));
  if (runCommand({"mkfs.ext2", "-q", "-b", "1024", "-m", "0", path("disk.img")}, dir_, "").status !=
          0 ||
      runCommand({"mount", "-o", "loop", path("disk.img"), path("ext2")}, dir_, "").status != 0)
    GTEST_SKIP() << "cannot make and mount an ext2 image here (needs root and e2fsprogs)";
  mounts_.push_back(path("ext2"));
  write("ext2/old.txt", "1\n2\n3\n");
  {
    std::ofstream filler(path("ext2/filler"), std::ios::binary);
    const std::string block(1024, 'x');
    const auto size = static_cast<std::streamsize>(block.size());
    for (int i = 0; i < 512 && filler.write(block.data(), size).flush(); ++i) {
    }
  }
  // 100 scores of 14 characters each, more than the old file's one block.
  write("wide.txt", repeat("-1.23456e+300\n", 100));
  const Files before = listFolder(path("ext2"));
  const RunResult r = runProgram(programUnderTest(), dir_, "f\nwide.txt\ny\next2/old.txt\nn\n");
  const std::string failed = kSaveName + writeErrorThenNo("ext2/old.txt");
  ASSERT_GE(r.out.size(), failed.size());
  EXPECT_EQ(failed, r.out.substr(r.out.size() - failed.size()));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(before, listFolder(path("ext2")));
}

// And where a write past the old end stops partway, what it wrote is cut
// off again. strace makes the file system refuse to reserve room and hides
// the file-size limit, which prlimit sets on the program alone, from the
// save's look at it, so that the limit stops the write midway.
TEST_F(SaveTest, TailWrittenFirstIsCutBack) {
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  write("a.txt", "1\n2\n3\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  write("big.txt", repeat("123456.789\n", 100));
  const std::string input = "f\nbig.txt\ny\na.txt\nn\n";
  const auto ignoreSizeSignal = [] { static_cast<void>(std::signal(SIGXFSZ, SIG_IGN)); };
  // Which look at a limit is the save's: the start of a run looks at others.
  logs_ = makeTempDir();
  const std::vector<std::string> counting = underStrace(
      programUnderTest(), {"-e", "trace=prlimit64", "prlimit", "--fsize=8:8"}, logs_ + "/limits");
  runCommand(counting, dir_, input, 10000, "", ignoreSizeSignal);
  int look = 0;
  bool found = false;
  std::istringstream lines(readFile(logs_ + "/limits"));
  for (std::string line; !found && std::getline(lines, line);) {
    if (line.rfind("prlimit64", 0) == 0) ++look;
    found = line.find("RLIMIT_FSIZE, NULL") != std::string::npos;
  }
  ASSERT_TRUE(found) << readFile(logs_ + "/limits");
  write("a.txt", "1\n2\n3\n");
  const std::vector<std::string> traced = underStrace(
      programUnderTest(),
      {"-e", "trace=prlimit64,fallocate", "-e", "inject=fallocate:error=EOPNOTSUPP", "-e",
       "inject=prlimit64:error=EPERM:when=" + std::to_string(look), "prlimit", "--fsize=8:8"});
  const RunResult r = runCommand(traced, dir_, input, 10000, "", ignoreSizeSignal);
  EXPECT_EQ(kBigRead + writeErrorThenNo("a.txt"), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("1\n2\n3\n", readFile(path("a.txt")));
  EXPECT_EQ("1\n2\n3\n", readFile(path("b.txt")));

  // The same where the tail is written whole and the write at the start
  // then fails.
  const RunResult head =
      runCommand(underStrace(programUnderTest(), {"-e", "trace=fallocate,pwrite64", "-e",
                                                  "inject=fallocate:error=EOPNOTSUPP", "-e",
                                                  "inject=pwrite64:error=EIO:when=2"}),
                 dir_, input);
  EXPECT_EQ(kBigRead + writeErrorThenNo("a.txt"), head.out);
  EXPECT_EQ(0, head.status);
  EXPECT_EQ("1\n2\n3\n", readFile(path("a.txt")));
  EXPECT_EQ("1\n2\n3\n", readFile(path("b.txt")));
}

TEST_F(SaveTest, ReplacedFileKeepsItsMode) {
  write("kept.txt", "old\n");
  fs::permissions(path("kept.txt"), fs::perms(0640));
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"kept.txt", "new.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ("5\n", readFile(path("kept.txt")));
  EXPECT_EQ(fs::perms(0640), fs::status(path("kept.txt")).permissions());

  // Only the first save happened; a second run makes a new file.
  const RunResult fresh = runProgram(programUnderTest(), dir_, saveFiveTo({"new.txt"}));
  EXPECT_EQ(0, fresh.status);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::perms(0666 & ~mask), fs::status(path("new.txt")).permissions());
}

// What was set on a file stays as it was, whoever saves over it: a member of
// the file's group who is not its owner writes it in place, so that owner,
// group and mode all stay; an owner keeps the file in another of their
// groups and its set-group-id bit through the rename; another user's
// writable file in a sticky folder is written in place; root's
// set-user-id file keeps its bits.
TEST_F(SaveTest, OwnerGroupAndModeKept) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of other users";
  fs::permissions(dir_, fs::perms(0777));
  fs::create_directory(path("sticky"));
  chmod(path("sticky").c_str(), 01777);
  struct Case {
    const char* name;
    std::string file;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool unprivileged;
    bool renamed;  // by a new file, where it can keep all of it
  };
  const Case cases[] = {
      {"GroupMember", "theirs.txt", 0, kMemberGroup, 0664, true, false},
      {"OwnerInAnotherGroup", "mine.txt", kNobody, kMemberGroup, 02640, true, true},
      {"OtherUserInStickyFolder", "sticky/other.txt", 0, 0, 0666, true, false},
      {"RootSetUserId", "setuid.txt", 0, kMemberGroup, 06755, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, "old\n");
    ASSERT_EQ(0, chown(path(c.file).c_str(), c.owner, c.group));
    ASSERT_EQ(0, chmod(path(c.file).c_str(), c.mode));
    const ino_t before = statusOf(path(c.file)).st_ino;
    const RunResult r = c.unprivileged ? runUnprivileged(saveFiveTo({c.file}))
                                       : runProgram(programUnderTest(), dir_, saveFiveTo({c.file}));
    if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("5\n", readFile(path(c.file)));
    const struct stat saved = statusOf(path(c.file));
    EXPECT_EQ(c.owner, saved.st_uid);
    EXPECT_EQ(c.group, saved.st_gid);
    EXPECT_EQ(c.mode, saved.st_mode & 07777);
    EXPECT_EQ(c.renamed, saved.st_ino != before);
  }
  EXPECT_EQ(4u, listFolder(dir_).size()) << "a new file was left behind";
  EXPECT_EQ("other.txt\n", listFolder(dir_).at("sticky/"));
}

// Extended attributes stay on a replaced file, an ACL and a user's own
// among them. A folder's default ACL is given to a new file as to any file
// made there, and not to a replaced file that did not have it.
TEST_F(SaveTest, ExtendedAttributesKept) {
  // The ACL of a file as getfacl shows it, without the header that names it.
  const auto aclOf = [this](const std::string& name) {
    const RunResult r = runCommand({"getfacl", "--omit-header", name}, dir_, "");
    return r.status == 0 ? r.out : "getfacl failed: " + r.err;
  };
  write("acl.txt", "old\n");
  if (runCommand({"setfacl", "-m", "u:nobody:rw-", "acl.txt"}, dir_, "").status != 0 ||
      setxattr(path("acl.txt").c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no ACLs or user attributes here (setfacl comes with 'apt-get install acl')";
  const std::string acl = aclOf("acl.txt");
  ASSERT_NE(std::string::npos, acl.find("user:nobody:rw-")) << acl;
  const ino_t before = statusOf(path("acl.txt")).st_ino;

  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"acl.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ("5\n", readFile(path("acl.txt")));
  EXPECT_NE(before, statusOf(path("acl.txt")).st_ino) << "not replaced by a new file";
  EXPECT_EQ(acl, aclOf("acl.txt"));
  char note[16] = {};
  EXPECT_EQ(4, getxattr(path("acl.txt").c_str(), "user.note", note, sizeof note));
  EXPECT_EQ("kept", std::string(note));

  fs::create_directory(path("shared"));
  write("shared/plain.txt", "old\n");
  const std::string plain = aclOf("shared/plain.txt");
  ASSERT_EQ(0, runCommand({"setfacl", "-d", "-m", "u:nobody:rwx", "shared"}, dir_, "").status);
  write("shared/touched.txt", "");
  const std::string inherited = aclOf("shared/touched.txt");
  ASSERT_NE(std::string::npos, inherited.find("user:nobody:rwx")) << inherited;
  for (const std::string name : {"shared/plain.txt", "shared/new.txt"}) {
    const RunResult saved = runProgram(programUnderTest(), dir_, saveFiveTo({name}));
    EXPECT_EQ(kFiveTyped + kSaveName, saved.out);
    EXPECT_EQ("5\n", readFile(path(name)));
  }
  EXPECT_EQ(plain, aclOf("shared/plain.txt"));
  EXPECT_EQ(inherited, aclOf("shared/new.txt"));
  EXPECT_EQ("new.txt\nplain.txt\ntouched.txt\n", [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("shared")))
      names.insert(entry.path().filename().string());
    std::string all;
    for (const std::string& name : names) all += name + "\n";
    return all;
  }());
}

// A name whose new file's longer name would not fit, reached through a
// symbolic link, is written in place; one that does not exist yet is made
// directly. Both links stay links.
TEST_F(SaveTest, NameThatOnlyFitsInPlace) {
  const std::string existing(250, 'e');
  const std::string fresh(250, 'f');
  write(existing, "old\n");
  fs::create_symlink(existing, path("to-existing"));
  fs::create_symlink(fresh, path("to-fresh"));
  for (const std::string name : {"to-existing", "to-fresh"}) {
    SCOPED_TRACE(name);
    const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({name}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(fs::is_symlink(path(name)));
  }
  EXPECT_EQ((Files{{existing, "5\n"}, {fresh, "5\n"}, {"to-existing", "5\n"}, {"to-fresh", "5\n"}}),
            listFolder(dir_));
}

// A symbolic link stays a link where the working folder lies deeper than
// the longest path the system resolves in one call.
TEST_F(SaveTest, LinkInAFolderDeeperThanPathMax) {
  const std::string level(250, 'd');
  constexpr int kLevels = 20;  // 5,000 bytes deep
  int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kLevels && folder >= 0; ++i) {
    mkdirat(folder, level.c_str(), 0755);
    const int inner = openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = inner;
  }
  ASSERT_GE(folder, 0);
  const int real = openat(folder, "real.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(4, ::write(real, "old\n", 4));
  close(real);
  ASSERT_EQ(0, symlinkat("real.txt", folder, "link.txt"));

  const auto goDeep = [&level] {
    for (int i = 0; i < kLevels; ++i)
      if (chdir(level.c_str()) != 0) _exit(126);
  };
  const RunResult r =
      runProgram(programUnderTest(), dir_, saveFiveTo({"link.txt"}), 10000, "", goDeep);
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  struct stat link = {};
  EXPECT_EQ(0, fstatat(folder, "link.txt", &link, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  char saved[8] = {};
  const int fd = openat(folder, "real.txt", O_RDONLY);
  EXPECT_EQ(2, read(fd, saved, sizeof saved));
  EXPECT_EQ("5\n", std::string(saved));
  close(fd);
  close(folder);
  // The standard library's removal forms whole paths, too long here.
  runCommand({"rm", "-rf", dir_ + "/" + level}, "/", "");
}

// A name that no route can open or make gets the opening error, and no file
// is made, not even for a moment: each folder is left as it was, to its
// time of last change.
TEST_F(SaveTest, NameThatCannotBeOpenedMakesNoFile) {
  fs::permissions(dir_, fs::perms(0777));
  fs::create_directory(path("locked"));
  fs::permissions(path("locked"), fs::perms(0555));
  const struct stat folderBefore = statusOf(dir_);
  const struct stat lockedBefore = statusOf(path("locked"));

  const RunResult r = runUnprivileged(saveFiveTo({"", "nofolder/x.txt", "locked/new.txt"}) + "n\n");
  if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(kFiveTyped + kSaveName + "Error opening file <> for writing!\n" + kSave + kSaveName +
                "Error opening file <nofolder/x.txt> for writing!\n" + kSave + kSaveName +
                "Error opening file <locked/new.txt> for writing!\n" + kSave + kNotSaved,
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"locked/", ""}}), listFolder(dir_));
  const struct stat folderAfter = statusOf(dir_);
  const struct stat lockedAfter = statusOf(path("locked"));
  EXPECT_EQ(folderBefore.st_mtim.tv_nsec, folderAfter.st_mtim.tv_nsec);
  EXPECT_EQ(folderBefore.st_mtim.tv_sec, folderAfter.st_mtim.tv_sec);
  EXPECT_EQ(lockedBefore.st_mtim.tv_nsec, lockedAfter.st_mtim.tv_nsec);
  fs::permissions(path("locked"), fs::perms(0755));
}

// The new file and then its folder are synced, and a file written in place
// is; a sync that fails is told. Where the new file's sync fails the old
// file stays whole; where the folder's fails the new content is in place,
// but whether it lasts is not sure, and so that is told too.
TEST_F(SaveTest, SyncsAndTellsAFailedSync) {
  logs_ = makeTempDir();
  const std::string syncs = logs_ + "/syncs";
  const std::vector<std::string> traced =
      underStrace(programUnderTest(), {"-y", "-e", "trace=fsync"}, syncs);
  if (traced.empty()) GTEST_SKIP() << "strace cannot trace here";
  // The syncs that strace logged, each by the path of what it synced.
  const auto synced = [&syncs] {
    std::vector<std::string> paths;
    std::istringstream lines(readFile(syncs));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t from = line.find('<');
      const std::size_t to = line.find(">)");
      if (line.rfind("fsync(", 0) == 0 && from < to)
        paths.push_back(line.substr(from + 1, to - from - 1));
    }
    return paths;
  };
  write("old.txt", "old\n");
  write("a.txt", "old\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));

  EXPECT_EQ(0, runCommand(traced, dir_, saveFiveTo({"old.txt"})).status);
  const std::vector<std::string> renamed = synced();
  ASSERT_EQ(2u, renamed.size());
  EXPECT_EQ(0u, renamed[0].rfind(dir_ + "/.old.txt.", 0)) << renamed[0];
  EXPECT_EQ(dir_, renamed[1]);
  EXPECT_EQ(0, runCommand(traced, dir_, saveFiveTo({"a.txt"})).status);
  EXPECT_EQ(std::vector<std::string>{path("a.txt")}, synced());

  struct Case {
    const char* name;
    std::string file;
    int failing;        // which sync fails
    std::string holds;  // what the file holds after
  };
  const Case cases[] = {{"NewFile", "old.txt", 1, "old\n"},
                        {"Folder", "old.txt", 2, "5\n"},
                        {"InPlace", "a.txt", 1, "5\n"},
                        {"NewNamesFile", "new.txt", 1, kAbsent},
                        {"NewNamesFolder", "new.txt", 2, "5\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("old.txt", "old\n");
    write("a.txt", "old\n");
    fs::remove(path("new.txt"));
    const RunResult r =
        runCommand(underStrace(programUnderTest(),
                               {"-e", "inject=fsync:error=EIO:when=" + std::to_string(c.failing)}),
                   dir_, saveFiveTo({c.file}) + "n\n");
    EXPECT_EQ(fiveNotWritten(c.file), r.out);
    EXPECT_EQ(0, r.status);
    const Files files = listFolder(dir_);
    EXPECT_EQ(c.holds, files.count(c.file) != 0 ? files.at(c.file) : kAbsent);
    for (const auto& file : files) EXPECT_NE('.', file.first[0]) << "a new file was left behind";
  }
}

// A person's Ctrl-C or a kill during the save ends the run only once the
// save is whole, by either route: the file holds the new scores, and no new
// file is left about. At the opening, which may wait on a FIFO, it ends the
// run at once, and the file is as it was.
TEST_F(SaveTest, SignalsDuringTheSave) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> signal;
    std::string holds;
  };
  const Case cases[] = {
      {"NewFileAtItsSync", "old.txt", {"-e", "inject=fsync:signal=SIGTERM:when=1"}, "5\n"},
      {"InPlaceAtItsWrite", "a.txt", {"-e", "inject=pwrite64:signal=SIGINT:when=1"}, "5\n"},
      {"AtTheOpening",
       "a.txt",
       {"-P", "a.txt", "-e", "trace=openat", "-e", "inject=openat:signal=SIGINT:when=1"},
       "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("old.txt", "old\n");
    write("a.txt", "old\n");
    fs::remove(path("b.txt"));
    fs::create_hard_link(path("a.txt"), path("b.txt"));
    const std::vector<std::string> traced = underStrace(programUnderTest(), c.signal);
    if (traced.empty()) GTEST_SKIP() << "strace cannot trace here";
    const RunResult r = runCommand(traced, dir_, saveFiveTo({c.file}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(-1, r.status) << "the run was not ended by the signal";
    EXPECT_EQ(c.holds, readFile(path(c.file)));
    EXPECT_EQ(3u, listFolder(dir_).size()) << "a new file was left behind";
  }
}

// On a real disk that is full, or has no inode left, the save writes in
// place what fits in the old file's room, and tells what does not fit, with
// the old file whole and no file made.
TEST_F(SaveTest, FullDisk) {
  if (!mountTmpfs("full", "size=64k") || !mountTmpfs("noinodes", "size=1m,nr_inodes=3"))
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  write("full/old.txt", "1\n2\n3\n");
  write("full/empty.txt", "");
  write("noinodes/old.txt", "1\n2\n3\n");
  // Fill the one with data, the other with files, until no more fit.
  {
    std::ofstream filler(path("full/filler"), std::ios::binary);
    const std::string page(4096, 'x');
    const auto size = static_cast<std::streamsize>(page.size());
    for (int i = 0; i < 64 && filler.write(page.data(), size).flush(); ++i) {
    }
  }
  for (int i = 0; i < 8; ++i) std::ofstream(path("noinodes/filler" + std::to_string(i)));
  const Files full = listFolder(path("full"));
  const Files noInodes = listFolder(path("noinodes"));

  const RunResult r = runProgram(
      programUnderTest(), dir_,
      saveFiveTo({"full/empty.txt", "full/new.txt", "noinodes/new.txt", "full/old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName + writeError("full/empty.txt") + kSave + kSaveName +
                writeError("full/new.txt") + kSave + kSaveName +
                "Error opening file <noinodes/new.txt> for writing!\n" + kSave + kSaveName,
            r.out);
  EXPECT_EQ(0, r.status);
  Files savedFull = full;
  savedFull["old.txt"] = "5\n";
  EXPECT_EQ(savedFull, listFolder(path("full")));

  const RunResult inPlace = runProgram(programUnderTest(), dir_, saveFiveTo({"noinodes/old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, inPlace.out);
  Files savedNoInodes = noInodes;
  savedNoInodes["old.txt"] = "5\n";
  EXPECT_EQ(savedNoInodes, listFolder(path("noinodes")));
}

// A file with another mounted over it cannot be renamed over: it is written
// in place.
TEST_F(SaveTest, BindMountedFile) {
  write("source.txt", "old\n");
  write("target.txt", "other\n");
  if (mount(path("source.txt").c_str(), path("target.txt").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot mount here (needs root)";
  mounts_.push_back(path("target.txt"));
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"target.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("5\n", readFile(path("source.txt")));
  EXPECT_EQ(2u, listFolder(dir_).size()) << "a new file was left behind";
}

// A folder that lets files be made but never renamed or removed
// (append-only) gets its file written in place and a new file made
// directly: no new file of the save is left in it for good.
TEST_F(SaveTest, AppendOnlyFolder) {
  fs::create_directory(path("log"));
  write("log/old.txt", "old\n");
  if (!setAppendOnly(path("log"), true))
    GTEST_SKIP() << "cannot make a folder append-only here (needs root and ext4)";
  for (const std::string name : {"log/old.txt", "log/new.txt"}) {
    SCOPED_TRACE(name);
    const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({name}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(0, r.status);
  }
  EXPECT_EQ((Files{{"new.txt", "5\n"}, {"old.txt", "5\n"}}), listFolder(path("log")));
}

// A symbolic link stays a link, and the file it names gets the scores.
TEST_F(SaveTest, SymbolicLinkStaysALink) {
  fs::create_directory(path("sub"));
  write("sub/real.txt", "old\n");
  fs::create_symlink("sub/real.txt", path("link.txt"));
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"link.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  ASSERT_TRUE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ("sub/real.txt", fs::read_symlink(path("link.txt")).string());
  EXPECT_EQ((Files{{"real.txt", "5\n"}}), listFolder(path("sub")));
}

// Each name of a file with two hard links shows the saved scores.
TEST_F(SaveTest, HardLinksShareTheSave) {
  write("a.txt", "old\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"a.txt"}));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"a.txt", "5\n"}, {"b.txt", "5\n"}}), listFolder(dir_));
  EXPECT_EQ(2u, fs::hard_link_count(path("a.txt")));
}

// A device or a FIFO is written, and stays what it was.
TEST_F(SaveTest, DeviceAndFifo) {
  if (makeDeviceNode(path("null"), kMemoryDevices, kNullDevice)) {
    const RunResult toNull = runProgram(programUnderTest(), dir_, saveFiveTo({"null"}));
    EXPECT_EQ(kFiveTyped + kSaveName, toNull.out);
    EXPECT_EQ(0, toNull.status);
    EXPECT_TRUE(fs::is_character_file(path("null")));
    fs::remove(path("null"));
  } else {
    std::cout << "not saving to a device: needs root, to make a node of its own\n";
  }

  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);  // cppcheck-suppress resourceLeak
  const RunResult toFifo = runProgram(programUnderTest(), dir_, saveFiveTo({"fifo"}));
  EXPECT_EQ(kFiveTyped + kSaveName, toFifo.out);
  EXPECT_EQ(0, toFifo.status);
  char received[16] = {};
  EXPECT_EQ(2, read(reader, received, sizeof received));
  EXPECT_EQ("5\n", std::string(received));
  close(reader);
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
}

// Permissions as a user without privileges meets them: a write-protected
// file is refused although its folder would allow a rename over it, and a
// writable file in a folder that admits no new file is written in place.
TEST_F(SaveTest, PermissionsOfAnUnprivilegedUser) {
  fs::permissions(dir_, fs::perms(0777));
  write("locked.txt", "old\n");
  fs::permissions(path("locked.txt"), fs::perms(0444));
  fs::create_directory(path("fixed"));
  write("fixed/open.txt", "old\n");
  fs::permissions(path("fixed/open.txt"), fs::perms(0666));
  fs::permissions(path("fixed"), fs::perms(kRoot ? 0755 : 0555));

  const RunResult r = runUnprivileged(saveFiveTo({"locked.txt", "fixed/open.txt"}));
  fs::permissions(path("fixed"), fs::perms(0755));
  if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";

  EXPECT_EQ(
      kFiveTyped + kSaveName + "Error opening file <locked.txt> for writing!\n" + kSave + kSaveName,
      r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"fixed/", "open.txt\n"}, {"locked.txt", "old\n"}}), listFolder(dir_));
  EXPECT_EQ("5\n", readFile(path("fixed/open.txt")));
}

// ---- Every call of a save interrupted ----

// The routes a save takes, each laid out afresh for every run: a file of one
// link replaced by a rename, a hard-linked one written in place, a new name
// made by a rename, one whose new file's name would not fit made directly,
// and that last one failing for a file-size limit.
struct Route {
  const char* name;
  std::string input;
  std::string file;   // the entry that the save changes
  std::string old;    // what it holds before, or kAbsent
  std::string saved;  // what it holds after the save, or kAbsent
  // The program, under a file-size limit where that makes the save fail;
  // the limit is set inside the tracer, so that it does not cut strace's log.
  std::vector<std::string> command;
};
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }
const std::string kFresh(250, 'f');

const Route kRoutes[] = {
    {"Rename", saveFiveTo({"old.txt"}), "old.txt", "old\n", "5\n", {programUnderTest()}},
    {"InPlace", saveFiveTo({"a.txt"}), "a.txt", "old\n", "5\n", {programUnderTest()}},
    {"NewName", saveFiveTo({"new.txt"}), "new.txt", kAbsent, "5\n", {programUnderTest()}},
    {"MadeDirectly", saveFiveTo({"to-fresh"}), kFresh, kAbsent, "5\n", {programUnderTest()}},
    {"MadeDirectlyAndFailing",
     "f\nbig.txt\ny\nto-fresh\nn\n",
     kFresh,
     kAbsent,
     kAbsent,
     {"prlimit", "--fsize=512", programUnderTest()}},
};

class SaveCallTest : public SaveTest, public ::testing::WithParamInterface<Route> {
 protected:
  void layOut() {
    removeTree(dir_);
    fs::create_directory(dir_);
    write("old.txt", "old\n");
    write("a.txt", "old\n");
    fs::create_hard_link(path("a.txt"), path("b.txt"));
    fs::create_symlink(kFresh, path("to-fresh"));
    write("big.txt", repeat("123456.789\n", 100));
  }

  // The folder as the route leaves it, with the file holding content.
  Files expectedWith(const std::string& content) {
    const Route& route = GetParam();
    Files files = listFolder(dir_);
    if (content == kAbsent) {
      files.erase(route.file);
    } else {
      files[route.file] = content;
      if (route.file == "a.txt") files["b.txt"] = content;
      if (route.file == kFresh) files["to-fresh"] = content;
    }
    return files;
  }
};

// A signal's EINTR at any call of the save is retried: the save succeeds
// as it does without it (or fails as it does), the file whole. Failed
// allocations (brk, mmap) are not among what a save can meet so, nor the
// sanitizers' own probes of memory (pipe2), which make no EINTR either.
TEST_P(SaveCallTest, InterruptedAtEveryCall) {
  const Route& route = GetParam();
  layOut();
  const std::vector<Call> calls = callsOfTheSave(route.input, route.command);
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_GT(calls.size(), 10u);
  layOut();
  const RunResult plain = runCommand(route.command, dir_, route.input);
  const Files after = listFolder(dir_);
  layOut();
  ASSERT_EQ(expectedWith(route.saved), after);
  for (const Call& call : calls) {
    if (call.name == "brk" || call.name.find("map") != std::string::npos || call.name == "pipe2")
      continue;
    SCOPED_TRACE(call.line);
    layOut();
    const RunResult r =
        runCommand(underStrace(route.command, atCall(call, "error=EINTR")), dir_, route.input);
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(after, listFolder(dir_));
  }
}

// Ctrl-C at any call of the save: before the save changes anything, the
// run ends at once with the file as it was; from then on, once the save
// has ended, with the file saved whole or, for a failed save, as it was.
// Never an empty or half-written file, never a new file left about.
TEST_P(SaveCallTest, CtrlCAtEveryCall) {
  const Route& route = GetParam();
  layOut();
  const std::vector<Call> calls = callsOfTheSave(route.input, route.command);
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  layOut();
  const Files before = expectedWith(route.old);
  const Files saved = expectedWith(route.saved);
  const std::size_t guard = guardStart(calls);
  ASSERT_LT(guard, calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(call.line);
    layOut();
    const RunResult r =
        runCommand(underStrace(route.command, atCall(call, "signal=SIGINT")), dir_, route.input);
    EXPECT_EQ(-1, r.status) << "the run was not ended by the signal";
    const Files now = listFolder(dir_);
    if (i < guard)
      EXPECT_EQ(before, now);
    else if (i > guard)
      EXPECT_EQ(saved, now);
    else
      EXPECT_TRUE(now == before || now == saved);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SaveCallTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What a save keeps ----

// Set-id bits, capabilities and file flags survive the rename, which the
// kernel would clear or not carry over: an owner's own set-user-id and
// set-group-id files, root's file with a capability, a file with flags.
TEST_F(SaveTest, SetIdBitsCapabilitiesAndFlagsKept) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of another user and capabilities";
  fs::permissions(dir_, fs::perms(0777));
  // cap_net_raw+ep, as setcap writes it (revision 2).
  const unsigned char capability[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
  struct Case {
    const char* name;
    mode_t mode;
    bool unprivileged;
    bool capability;
    int flags;
  };
  const Case cases[] = {
      {"SetUserIdOfTheSaver", 04755, true, false, 0},
      {"SetGroupIdOfTheSaver", 02755, true, false, 0},
      {"Capability", 0755, false, true, 0},
      {"NoDumpNoAtime", 0644, false, false, FS_NODUMP_FL | FS_NOATIME_FL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("kept.txt", "old\n");
    if (c.unprivileged) {
      ASSERT_EQ(0, chown(path("kept.txt").c_str(), kNobody, kNobody));
    }
    ASSERT_EQ(0, chmod(path("kept.txt").c_str(), c.mode));
    if (c.capability) {
      ASSERT_EQ(0, setxattr(path("kept.txt").c_str(), "security.capability", capability,
                            sizeof capability, 0));
    }
    if (c.flags != 0) {
      const int fd = open(path("kept.txt").c_str(), O_RDONLY);
      int flags = 0;
      const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags |= c.flags, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      close(fd);
      if (!set) GTEST_SKIP() << "no file flags on the test folder's file system";
    }
    const ino_t before = statusOf(path("kept.txt")).st_ino;
    const RunResult r = c.unprivileged
                            ? runUnprivileged(saveFiveTo({"kept.txt"}))
                            : runProgram(programUnderTest(), dir_, saveFiveTo({"kept.txt"}));
    if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ("5\n", readFile(path("kept.txt")));
    const struct stat saved = statusOf(path("kept.txt"));
    EXPECT_NE(before, saved.st_ino) << "not replaced by a rename";
    EXPECT_EQ(c.mode, saved.st_mode & 07777);
    EXPECT_EQ(c.unprivileged ? kNobody : 0, saved.st_uid);
    unsigned char kept[sizeof capability] = {};
    const ssize_t size =
        getxattr(path("kept.txt").c_str(), "security.capability", kept, sizeof kept);
    EXPECT_EQ(c.capability ? static_cast<ssize_t>(sizeof capability) : -1, size);
    EXPECT_EQ(0, std::memcmp(c.capability ? capability : kept, kept, sizeof kept));
    const int fd = open(path("kept.txt").c_str(), O_RDONLY);
    int flags = 0;
    ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    EXPECT_EQ(c.flags, flags & (FS_NODUMP_FL | FS_NOATIME_FL));
    fs::remove(path("kept.txt"));
  }
}

// An attribute that the new file does not take, though setting it did not
// fail (as a file system that drops what it cannot hold), is found before
// the rename: the file is then written in place and keeps it.
TEST_F(SaveTest, WhatTheNewFileDoesNotTakeMeansInPlace) {
  write("kept.txt", "old\n");
  if (setxattr(path("kept.txt").c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on the test folder's file system";
  const ino_t before = statusOf(path("kept.txt")).st_ino;
  const std::vector<std::string> traced =
      underStrace(programUnderTest(), {"-e", "inject=fsetxattr:retval=0"});
  if (traced.empty()) GTEST_SKIP() << "strace cannot trace here";
  const RunResult r = runCommand(traced, dir_, saveFiveTo({"kept.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ((Files{{"kept.txt", "5\n"}}), listFolder(dir_));
  EXPECT_EQ(before, statusOf(path("kept.txt")).st_ino);
  char note[8] = {};
  EXPECT_EQ(4, getxattr(path("kept.txt").c_str(), "user.note", note, sizeof note));
  EXPECT_EQ(std::string("kept"), note);
}

// ---- Sticky folders that everyone may write ----

// In a sticky folder that everyone may write (as /tmp), another user's
// link is not followed and another user's file or FIFO not written, whoever
// saves: root included, and whatever the machine's own settings. A link of
// the saver's own, or of the folder's owner, is followed.
TEST_F(SaveTest, StickyFolderOfEveryone) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of other users";
  constexpr uid_t kOther = 4243;
  fs::permissions(dir_, fs::perms(0755));
  fs::create_directory(path("sticky"));
  ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
  fs::create_directory(path("secret"));
  fs::permissions(path("secret"), fs::perms(0700));
  write("secret/victim", "secret\n");
  write("plain.txt", "old\n");
  fs::permissions(path("plain.txt"), fs::perms(0666));
  fs::create_symlink("../secret/victim", path("sticky/to-victim"));
  fs::create_symlink("../secret/made", path("sticky/to-new"));
  fs::create_symlink("../plain.txt", path("sticky/owners-link"));
  write("sticky/theirs.txt", "theirs\n");
  ASSERT_EQ(0, mkfifo(path("sticky/fifo").c_str(), 0666));
  for (const char* name : {"to-victim", "to-new"})
    EXPECT_EQ(0, lchown(path(std::string("sticky/") + name).c_str(), kNobody, kNobody));
  for (const char* name : {"theirs.txt", "fifo"}) {
    ASSERT_EQ(0, chown(path(std::string("sticky/") + name).c_str(), kOther, kOther));
    ASSERT_EQ(0, chmod(path(std::string("sticky/") + name).c_str(), 0666));
  }
  const std::string refused =
      kFiveTyped + kSaveName + "Error opening file <sticky/to-victim> for writing!\n" + kSave +
      kSaveName + "Error opening file <sticky/to-new> for writing!\n" + kSave + kSaveName +
      "Error opening file <sticky/theirs.txt> for writing!\n" + kSave + kSaveName +
      "Error opening file <sticky/fifo> for writing!\n" + kSave;
  const std::string names =
      saveFiveTo({"sticky/to-victim", "sticky/to-new", "sticky/theirs.txt", "sticky/fifo"});
  const Files before = listFolder(dir_);
  const RunResult root = runProgram(programUnderTest(), dir_, names + "n\n");
  EXPECT_EQ(refused + kNotSaved, root.out);
  EXPECT_EQ(0, root.status);
  const RunResult other = runUnprivileged(names + "y\nsticky/owners-link\n");
  if (other.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(refused + kSaveName, other.out);
  Files after = before;
  after["plain.txt"] = "5\n";
  EXPECT_EQ(after, listFolder(dir_));
  EXPECT_EQ("secret\n", readFile(path("secret/victim")));
  EXPECT_EQ("theirs\n", readFile(path("sticky/theirs.txt")));
  EXPECT_FALSE(fs::exists(path("secret/made")));
}

// A link that another user plants in a sticky folder between the save's
// look at the name and its making or replacing of the file is not
// followed either: a new name is refused, and the file that was opened
// under an existing name is the one written.
TEST_F(SaveTest, LinkPlantedInAStickyFolderDuringTheSave) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of other users";
  fs::create_directory(path("sticky"));
  ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
  fs::create_directory(path("secret"));
  fs::permissions(path("secret"), fs::perms(0700));
  struct Case {
    const char* name;
    std::string file;
    std::string out;
    std::string moved;  // what the file moved away from the name holds
  };
  const Case cases[] = {
      {"NewName", "sticky/new.txt",
       kFiveTyped + kSaveName + "Error opening file <sticky/new.txt> for writing!\n" + kSave +
           kNotSaved,
       ""},
      {"ExistingName", "sticky/old.txt", kFiveTyped + kSaveName, "5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("secret/victim", "secret\n");
    const bool existing = c.moved == "5\n";
    if (existing) write(c.file, "old\n");
    const std::string input = saveFiveTo({c.file}) + "n\n";
    const std::vector<Call> calls = callsOfTheSave(input);
    if (calls.empty()) GTEST_SKIP() << "strace cannot trace here";
    fs::remove(path(c.file));
    if (existing) write(c.file, "old\n");
    fs::remove(path("secret/made"));
    // Stopped at the guard's first call, the look is done and nothing made.
    const std::size_t guard = guardStart(calls);
    ASSERT_LT(guard, calls.size());
    Session session;
    const pid_t stopped =
        startStopped(atCall(calls[guard], "signal=SIGSTOP"), c.name, input, &session);
    ASSERT_GT(stopped, 0);
    if (existing) fs::rename(path(c.file), path("sticky/moved.txt"));
    fs::create_symlink(existing ? "../secret/victim" : "../secret/made", path(c.file));
    ASSERT_EQ(0, lchown(path(c.file).c_str(), kNobody, kNobody));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(c.out, session.seen);
    EXPECT_EQ("secret\n", readFile(path("secret/victim")));
    EXPECT_FALSE(fs::exists(path("secret/made")));
    EXPECT_TRUE(fs::is_symlink(path(c.file)));
    if (existing) {
      EXPECT_EQ("5\n", readFile(path("sticky/moved.txt")));
    }
    EXPECT_EQ(existing ? "moved.txt\nold.txt\n" : "new.txt\n", listFolder(dir_).at("sticky/"));
    removeTree(path("sticky/"));
    fs::create_directory(path("sticky"));
    ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
  }
}

// A relative link in a folder is read from that folder, not the working one.
TEST_F(SaveTest, RelativeLinkInASubfolder) {
  fs::create_directories(path("d/sub"));
  fs::create_directory(path("sub"));
  fs::create_symlink("sub/new.txt", path("d/link"));
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"d/link"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ("5\n", readFile(path("d/sub/new.txt")));
  EXPECT_EQ("", listFolder(dir_).at("sub/"));
}

// As many links as the kernel follows, 40, lead to the file, existing or
// new; one more is refused, and nothing is made.
TEST_F(SaveTest, FortyLinksAndNoMore) {
  write("target.txt", "old\n");
  for (const std::string prefix : {"e", "m"})
    for (int i = 1; i <= 41; ++i)
      fs::create_symlink(
          i == 41 ? (prefix == "e" ? "target.txt" : "made.txt") : prefix + std::to_string(i + 1),
          path(prefix + std::to_string(i)));
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"e1", "m1", "e2"}));
  EXPECT_EQ(kFiveTyped + kSaveName + "Error opening file <e1> for writing!\n" + kSave + kSaveName +
                "Error opening file <m1> for writing!\n" + kSave + kSaveName,
            r.out);
  EXPECT_EQ("5\n", readFile(path("target.txt")));
  EXPECT_FALSE(fs::exists(path("made.txt")));
  const RunResult made = runProgram(programUnderTest(), dir_, saveFiveTo({"m2"}));
  EXPECT_EQ(kFiveTyped + kSaveName, made.out);
  EXPECT_EQ("5\n", readFile(path("made.txt")));
  EXPECT_TRUE(fs::is_symlink(path("m2")));
}

// ---- Faults of the save ----

// A FIFO whose reader goes once the save has opened it fails the write,
// which is told, and the save question comes again: the typed scores are
// not lost. The program is stopped at its look at the opened FIFO.
TEST_F(SaveTest, FifoWhoseReaderHasGone) {
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);  // cppcheck-suppress resourceLeak
  Session session;
  const pid_t stopped = startStopped({"-P", path("fifo"), "-e", "trace=newfstatat", "-e",
                                      "inject=newfstatat:signal=SIGSTOP:when=1"},
                                     "fifo", saveFiveTo({"fifo"}) + "n\n", &session);
  close(reader);
  if (stopped < 0) GTEST_SKIP() << "strace cannot trace here";
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(fiveNotWritten("fifo"), session.seen);
}

// After a save, every signal is as it was before: none blocked or ignored
// that was not, none let through that was held.
TEST_F(SaveTest, SignalsAsTheyWereAfterASave) {
  write("old.txt", "old\n");
  write("big.txt", repeat("123456.789\n", 100));
  // SIGPIPE and SIGXFSZ at their defaults, SIGUSR1 held, as the program
  // might be started.
  const auto start = [] {
    static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
    static_cast<void>(std::signal(SIGXFSZ, SIG_DFL));
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_SETMASK, &held, nullptr);
    const rlimit limit = {512, 512};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  // The held and ignored signals, as the kernel tells them.
  const auto signalsOf = [](pid_t pid) {
    std::string kept;
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) kept += line + "\n";
    return kept;
  };
  Session session;
  ASSERT_TRUE(startCommand({programUnderTest()}, dir_, &session, start));
  ASSERT_TRUE(waitForOutput(&session, kSource, 5000));
  const std::string before = signalsOf(session.pid);
  EXPECT_NE(std::string::npos, before.find("SigBlk:\t0000000000000200")) << before;
  // A save that fails, too big for the limit, once the guard is taken.
  ASSERT_TRUE(sendInput(&session, "f\nbig.txt\ny\nold.txt\n"));
  ASSERT_TRUE(waitForOutput(&session, kBigRead + writeError("old.txt") + kSave, 5000))
      << session.seen;
  EXPECT_EQ(before, signalsOf(session.pid));
  ASSERT_TRUE(sendInput(&session, "n\n"));
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ("old\n", readFile(path("old.txt")));
}

}  // namespace

// Save tests: Saves that race with other programs and meet other users: two runs
// saving at once, a name swapped or made meanwhile, another program's lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "save_fixture.h"
#include "untried_rows.h"

namespace {

namespace fs = std::filesystem;

// How forty saves at once run: on a file system that can exchange two
// names or on one that cannot (NFS, SMB, many FUSE file systems), and each
// under strace -f or not (a tracer slows every call, as a slow disk does).
struct Concurrency {
  const char* name;
  bool exchangeRefused;
  bool traced;
};
void PrintTo(const Concurrency& c, std::ostream* out) { *out << c.name; }
const Concurrency kConcurrencies[] = {{"ExchangeOffered", false, false},
                                      {"ExchangeRefused", true, false},
                                      {"ExchangeOfferedTraced", false, true},
                                      {"ExchangeRefusedTraced", true, true}};

class ConcurrentTest : public SaveTest, public ::testing::WithParamInterface<Concurrency> {};

// Saves to one name at the same moment all say they saved, and end as one
// whole save, never a mix: to a name that is new at first, by renames,
// where a reader of the name meanwhile reads nothing but whole saves, and
// to a hard-linked file, written in place, where each save waits for the
// one before; nothing is left beside the name.
TEST_P(ConcurrentTest, SavesEndAsOneSave) {
  constexpr int kRuns = 40;
  const Concurrency& how = GetParam();
  std::vector<std::string> command = {programUnderTest()};
  if (how.exchangeRefused) command = refusingExchange(command);
  if (how.traced) command = underStrace(command, {"-f"});
  if (command.empty()) GTEST_SKIP() << whyNoTracing();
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
        ASSERT_TRUE(startCommand(command, dir_, &session));
        ASSERT_TRUE(sendInput(&session, "i\n" + saves.back() + "-1\ny\n"));
      }
      for (Session& session : sessions) ASSERT_TRUE(waitForOutput(&session, kSaveName, 20000));
      // What the name holds, read again and again while the saves run.
      const std::string before = expected.count(name) != 0 ? expected[name] : "";
      std::atomic<bool> saving{true};
      std::set<std::string> read;
      std::thread reader([&] {
        while (saving) read.insert(readFile(path(name)));
      });
      for (Session& session : sessions) EXPECT_TRUE(sendInput(&session, name + "\n"));
      for (Session& session : sessions) {
        EXPECT_EQ(0, finishSession(&session, 20000));
        EXPECT_EQ(std::string::npos, session.seen.find("Error")) << session.seen;
      }
      saving = false;
      reader.join();
      if (name == "same.txt") {
        for (const std::string& content : read)
          EXPECT_TRUE(content == before ||
                      std::find(saves.begin(), saves.end(), content) != saves.end())
              << "a reader read a mix:\n"
              << content;
      }

      const std::string saved = readFile(path(name));
      EXPECT_NE(saves.end(), std::find(saves.begin(), saves.end(), saved)) << saved;
      expected[name] = saved;
      if (name == "linked.txt") expected["other-name.txt"] = saved;
      EXPECT_EQ(expected, listFolder(dir_)) << "a new file was left behind";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ConcurrentTest, ::testing::ValuesIn(kConcurrencies),
                         [](const auto& info) { return std::string(info.param.name); });

// Two saves of one file at once, while a reader has the file open: the one
// held once its new file is synced, the other run whole meanwhile. Both say
// they saved, the later ends at the name, whole, and the file the reader
// has open is never written.
TEST_F(SaveTest, TwoSavesAtOnceWithAReader) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("old.txt", "old\n");
  const int reader = open(path("old.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);  // cppcheck-suppress resourceLeak
  Session held;
  const pid_t stopped = startStopped({"-e", "inject=fsync:signal=SIGSTOP:when=1"}, "held",
                                     saveFiveTo({"old.txt"}), &held);
  ASSERT_GT(stopped, 0);  // cppcheck-suppress resourceLeak
  const RunResult other = runProgram(programUnderTest(), dir_, "i\n7\n-1\ny\nold.txt\n");
  EXPECT_EQ(0, other.status);
  EXPECT_EQ(std::string::npos, other.out.find("Error")) << other.out;
  EXPECT_EQ("7\n", readFile(path("old.txt")));
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&held, 5000));
  EXPECT_EQ(kFiveTyped + kSaveName, held.seen);
  EXPECT_EQ((Files{{"old.txt", "5\n"}}), listFolder(dir_));
  char seen[16] = {};
  EXPECT_EQ("old\n", std::string(seen, std::max<ssize_t>(0, pread(reader, seen, sizeof seen, 0))));
  close(reader);
}

// A write in place holds a lock on the file from before its first write to
// its end, and so does a file made directly under its name, from its
// making: another save of the file waits for it.
TEST_F(SaveTest, WritesHoldALock) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> options;  // strace's, that send the save there
  };
  // A new name whose rename is refused is made directly.
  const Case cases[] = {{"InPlace", "a.txt", {}},
                        {"MadeDirectly", "new.txt", {"-e", "inject=renameat2:error=EPERM"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    write("a.txt", "old\n");
    fs::create_hard_link(path("a.txt"), path("b.txt"));
    // The save's last write of the scores, the one of "5\n" that is not
    // output (a new name's file beside it was written first).
    const std::vector<Call> calls =
        callsOfTheSave(saveFiveTo({c.file}), {programUnderTest()}, c.options);
    const auto writing = std::find_if(calls.rbegin(), calls.rend(), writesTheFive);
    ASSERT_NE(calls.rend(), writing);
    write("a.txt", "old\n");
    fs::remove(path("new.txt"));
    Session session;
    std::vector<std::string> stop = c.options;
    const std::vector<std::string> at = atCall(*writing, "signal=SIGSTOP");
    stop.insert(stop.end(), at.begin(), at.end());
    const pid_t stopped = startStopped(stop, c.name, saveFiveTo({c.file}), &session);
    ASSERT_GT(stopped, 0);
    // Which lock would keep another save from writing the file now.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int fd = open(path(c.file).c_str(), O_RDWR);
    const bool probed = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0;
    if (fd >= 0) close(fd);
    EXPECT_TRUE(probed);
    EXPECT_EQ(F_WRLCK, probe.l_type);
    EXPECT_EQ(stopped, probe.l_pid);
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
    EXPECT_EQ("5\n", readFile(path(c.file)));
  }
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

// A user may read a score file that they may only read, and save over a
// file of theirs that they may only write (mode 0200), which keeps its mode.
TEST_F(SaveTest, ReadOnlyScoreFileAndWriteOnlyFile) {
  fs::permissions(dir_, fs::perms(0777));
  write("scores.txt", "70\n");
  fs::permissions(path("scores.txt"), fs::perms(0444));
  write("only.txt", "old\n");
  if (kRoot) {
    ASSERT_EQ(0, chown(path("only.txt").c_str(), kNobody, kNobody));
  }
  fs::permissions(path("only.txt"), fs::perms(0200));
  const RunResult r = runUnprivileged("f\nscores.txt\ny\nonly.txt\n");
  if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(kSource + kReadName + "Echo of score read from file 70\n" + listing({"70"}) +
                average("70.0") + kSave + kSaveName,
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(S_IFREG | 0200, statusOf(path("only.txt")).st_mode);
  fs::permissions(path("only.txt"), fs::perms(0600));
  EXPECT_EQ("70\n", readFile(path("only.txt")));
}

// A name swapped for a link (of the saver's own, in a folder of their own)
// between the save's look at it and its opening is not followed: the
// opening meets the link and is refused, and the file the link leads to is
// untouched. The program is stopped at each call from the look to the
// opening in turn; only the trace can tell those moments.
TEST_F(SaveTest, NameSwappedForALinkBetweenTheLookAndTheOpen) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("f.txt", "old\n");
  const std::string input = saveFiveTo({"f.txt"}) + "n\n";
  const std::vector<Call> calls = callsOfTheSave(input);
  const auto isLook = [](const Call& call) {
    return call.name == "newfstatat" && call.line.find("\"f.txt\"") != std::string::npos;
  };
  const auto isOpen = [](const Call& call) {
    return call.name == "openat" && call.line.find("\"f.txt\"") != std::string::npos;
  };
  const auto look = std::find_if(calls.begin(), calls.end(), isLook);
  const auto open = std::find_if(look, calls.end(), isOpen);
  ASSERT_NE(calls.end(), open);
  for (auto call = look; call != open; ++call) {
    SCOPED_TRACE(call->line);
    emptyFolder();
    write("f.txt", "old\n");
    write("theirs.txt", "theirs\n");
    Session session;
    const pid_t stopped = startStopped(atCall(*call, "signal=SIGSTOP"), "swap", input, &session);
    ASSERT_GT(stopped, 0);
    fs::rename(path("f.txt"), path("moved.txt"));
    fs::create_symlink("theirs.txt", path("f.txt"));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(fiveRefused("f.txt"), session.seen);
    EXPECT_EQ((Files{{"f.txt", "theirs\n"}, {"moved.txt", "old\n"}, {"theirs.txt", "theirs\n"}}),
              listFolder(dir_));
  }
}

// A name removed between the save's look at it and its opening is looked
// up again and made: the program is stopped at each call from the look to
// the opening in turn, and the name removed there.
TEST_F(SaveTest, NameRemovedBetweenTheLookAndTheOpen) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("f.txt", "old\n");
  const std::string input = saveFiveTo({"f.txt"});
  const std::vector<Call> calls = callsOfTheSave(input);
  const auto names = [](const Call& call, const std::string& name) {
    return call.name == name && call.line.find("\"f.txt\"") != std::string::npos;
  };
  const auto look = std::find_if(calls.begin(), calls.end(),
                                 [&](const Call& call) { return names(call, "newfstatat"); });
  const auto open =
      std::find_if(look, calls.end(), [&](const Call& call) { return names(call, "openat"); });
  ASSERT_NE(calls.end(), open);
  for (auto call = look; call != open; ++call) {
    SCOPED_TRACE(call->line);
    write("f.txt", "old\n");
    Session session;
    const pid_t stopped = startStopped(atCall(*call, "signal=SIGSTOP"), "removed", input, &session);
    ASSERT_GT(stopped, 0);
    fs::remove(path("f.txt"));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
    EXPECT_EQ((Files{{"f.txt", "5\n"}}), listFolder(dir_));
  }
}

// Ctrl-C while the save waits for another program's lock on the file ends
// the run at once, the folder as it was, by every route that waits: a
// hard-linked file, a file whose rename is refused (as across mounts), and
// one in a folder that admits no rename. The kernel lists the wait among the file's locks.
TEST_F(SaveTest, CtrlCWhileWaitingForALock) {
  struct Case {
    const char* name;
    std::string saveTo;
    std::string file;                   // the file the save waits for
    std::vector<std::string> refusing;  // strace's options that refuse the rename
  };
  const Case cases[] = {
      {"HardLinked", "a.txt", "a.txt", {}},
      {"RenameRefused", "old.txt", "old.txt", {"-e", "inject=renameat2,renameat:error=EXDEV"}},
      {"FolderAdmitsNoRename", "log/old.txt", "log/old.txt", {}},
  };
  UntriedRows untried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    write("a.txt", "old\n");
    fs::create_hard_link(path("a.txt"), path("b.txt"));
    write("old.txt", "old\n");
    fs::create_directory(path("log"));
    write("log/old.txt", "old\n");
    if (c.saveTo == "log/old.txt" && !setAppendOnly(path("log"), true)) {
      untried.add(c.name, "an append-only folder needs root and ext4");
      continue;
    }
    std::vector<std::string> command = {programUnderTest()};
    if (!c.refusing.empty()) command = underStrace(programUnderTest(), c.refusing);
    if (command.empty()) {
      untried.add(c.name, whyNoTracing());
      continue;
    }
    const Files before = listFolder(dir_);
    const int held = holdWriteLock(path(c.file));
    ASSERT_GE(held, 0);  // cppcheck-suppress resourceLeak
    Session session;
    ASSERT_TRUE(startCommand(command, dir_, &session));        // cppcheck-suppress resourceLeak
    ASSERT_TRUE(sendInput(&session, saveFiveTo({c.saveTo})));  // cppcheck-suppress resourceLeak
    pid_t waiting = -1;
    for (int i = 0; i < 5000 && waiting < 0; ++i) {
      waiting = lockWaiter(statusOf(path(c.file)).st_ino);
      if (waiting < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(waiting, 0) << readFile("/proc/locks");  // cppcheck-suppress resourceLeak
    ASSERT_EQ(0, kill(waiting, SIGINT));               // cppcheck-suppress resourceLeak
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i) {
      ended = waitpid(session.pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(held);
    if (ended == 0) {
      ADD_FAILURE() << "the run waited on, Ctrl-C held";
      kill(session.pid, SIGKILL);
      waitpid(session.pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    close(session.in);
    close(session.out);
    if (c.saveTo == "log/old.txt") setAppendOnly(path("log"), false);
    EXPECT_EQ(before, listFolder(dir_));
  }
  untried.report();
}

// Someone else replaces the file under the name right after each look at
// it (the first look, and the last before the exchange), each time with a
// file like it, as another save would (a file of one link, of the same
// owner and mode). The save follows none of them: it writes its new file
// for the file it opened, and at its commit replaces the one like it that
// the name holds then, saying it saved, with nothing left beside it.
TEST_F(SaveTest, RacesAtEveryLook) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  for (const int races : {1, 2}) {
    SCOPED_TRACE(std::to_string(races) + " races");
    write("f.txt", "old\n");
    const std::string log = logs() + "/races-" + std::to_string(races);
    const std::vector<std::string> traced = underStrace(
        programUnderTest(),
        {"-P", "f.txt", "-e", "trace=newfstatat", "-e", "inject=newfstatat:signal=SIGSTOP"}, log);
    Session session;
    ASSERT_TRUE(startCommand(traced, dir_, &session));
    ASSERT_TRUE(sendInput(&session, saveFiveTo({"f.txt"}) + "n\n"));
    // strace's child, the program, to be continued at each stop.
    std::string children = "/proc/" + std::to_string(session.pid);
    children += "/task/" + std::to_string(session.pid) + "/children";
    // At each stop after a look at the name, the racer makes a new file
    // under it, until it has raced enough.
    int raced = 0;
    std::size_t stops = 0;
    const std::string stop = "--- stopped by SIGSTOP ---";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string seen = readFile(log);
      std::size_t count = 0;
      std::size_t at = 0;
      std::size_t last = 0;
      while ((at = seen.find(stop, at)) != std::string::npos) {
        ++count;
        last = at++;
      }
      if (seen.find("+++ exited") != std::string::npos) break;
      if (count == stops) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      stops = count;
      // A look at the name, not at a descriptor of the file.
      const std::size_t line = seen.rfind("newfstatat(", last);
      const bool look = seen.find(", \"f.txt\", ", line) < seen.find('\n', line);
      if (look && raced < races) {
        // Made before the old one goes, so that it cannot take its inode.
        write("f.new", "theirs " + std::to_string(++raced) + "\n");
        fs::rename(path("f.new"), path("f.txt"));
      }
      pid_t child = -1;
      std::ifstream(children) >> child;
      ASSERT_GT(child, 0);
      kill(child, SIGCONT);
    }
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(races, raced);
    EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
    EXPECT_EQ((Files{{"f.txt", "5\n"}}), listFolder(dir_));
  }
}

}  // namespace

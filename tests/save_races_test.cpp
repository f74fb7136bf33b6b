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

namespace {

namespace fs = std::filesystem;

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
  const std::string looks = logs() + "/looks";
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
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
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
    removeTree(dir_);
    fs::create_directory(dir_);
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

// Ctrl-C while the save waits for another program's lock on the file ends
// the run at once, the file as it was: the wait changes nothing yet.
TEST_F(SaveTest, CtrlCWhileWaitingForALock) {
  write("a.txt", "old\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  const int held = open(path("b.txt").c_str(), O_RDWR);
  ASSERT_GE(held, 0);  // cppcheck-suppress resourceLeak
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(0, fcntl(held, F_SETLK, &lock));  // cppcheck-suppress resourceLeak
  Session session;
  ASSERT_TRUE(startSession(programUnderTest(), dir_, &session));  // cppcheck-suppress resourceLeak
  ASSERT_TRUE(sendInput(&session, saveFiveTo({"a.txt"})));        // cppcheck-suppress resourceLeak
  // The kernel lists the program's wait among the file's locks.
  const std::string waiting = "-> POSIX  ADVISORY  WRITE " + std::to_string(session.pid) + " ";
  bool waits = false;
  for (int i = 0; i < 5000 && !waits; ++i) {
    waits = readFile("/proc/locks").find(waiting) != std::string::npos;
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waits) << readFile("/proc/locks");
  ASSERT_EQ(0, kill(session.pid, SIGINT));
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && ended == 0; ++i) {
    ended = waitpid(session.pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(held);
  if (ended == 0) {
    EXPECT_GE(finishSession(&session, 5000), -1);
    ADD_FAILURE() << "the run waited on, Ctrl-C held";
  } else {
    close(session.in);
    close(session.out);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  }
  EXPECT_EQ((Files{{"a.txt", "old\n"}, {"b.txt", "old\n"}}), listFolder(dir_));
}

// Someone else replaces the file under the name between each look at it
// and its opening: the save looks again, four times in all, and saves to
// the file that the fourth look finds; where that one is raced too, it
// gives up, and no file is touched but by the racer.
TEST_F(SaveTest, RacesAtEveryLook) {
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  for (const int races : {3, 4}) {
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
      const std::size_t line = seen.rfind("newfstatat(", last);
      if (seen.compare(line, 20, "newfstatat(3, \"f.txt") == 0 && raced < races) {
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
    if (races < 4) {
      EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
      EXPECT_EQ((Files{{"f.txt", "5\n"}}), listFolder(dir_));
    } else {
      EXPECT_EQ(fiveRefused("f.txt"), session.seen);
      EXPECT_EQ((Files{{"f.txt", "theirs 4\n"}}), listFolder(dir_));
    }
  }
}

}  // namespace

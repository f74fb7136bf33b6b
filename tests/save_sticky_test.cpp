// Save tests: Saves in sticky folders that everyone may write, as /tmp, where another
// user's entries may be traps.

#include <fcntl.h>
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
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "save_fixture.h"

namespace {

namespace fs = std::filesystem;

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
    // Stopped at the making of the save's new file, the look is done. Only
    // the trace can tell that moment: the folder shows none of it yet.
    const auto making = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
      return call.line.find("O_CREAT") != std::string::npos;
    });
    ASSERT_NE(calls.end(), making);
    Session session;
    const pid_t stopped = startStopped(atCall(*making, "signal=SIGSTOP"), c.name, input, &session);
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

}  // namespace

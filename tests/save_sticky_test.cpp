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
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "save_fixture.h"
#include "untried_rows.h"

namespace {

namespace fs = std::filesystem;

// ---- Sticky folders that everyone may write ----

// In a sticky folder that everyone may write (as /tmp), another user's
// link is not followed and another user's file or FIFO not written, whoever
// saves: root included, and whatever the machine's own settings. A link of
// the saver's own, or of the folder's owner, is followed.
TEST_F(SaveTest, StickyFolderOfEveryone) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of other users";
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
    ASSERT_EQ(0, chown(path(std::string("sticky/") + name).c_str(), kStranger, kStranger));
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

// The rule for each kind of folder and entry, saved to as root: in a sticky
// folder that others may write, another user's entry of any kind but a
// folder is refused (a link, a regular file, a device of either kind),
// unless it is the folder owner's, whose user and group numbers differ; a
// folder that only its group may write, or that is not sticky, is not held
// to it, and root's own device there is written.
TEST_F(SaveTest, StickyRuleForEachFolderAndEntry) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of other users";
  constexpr uid_t kOwner = kStranger;  // a folder owner whose group is kMemberGroup
  fs::permissions(dir_, fs::perms(0755));
  enum Kind { kLink, kFile, kNull, kFull, kBlock };
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    Kind kind;
    uid_t entryOwner;
    bool refused;
  };
  const Case cases[] = {
      {"OthersLinkIn1777", 01777, 0, kLink, kNobody, true},
      {"OthersLinkIn1703", 01703, 0, kLink, kNobody, true},
      {"OthersLinkIn1770", 01770, 0, kLink, kNobody, false},
      {"OthersLinkIn0777", 0777, 0, kLink, kNobody, false},
      {"OwnersLinkWhoseGroupDiffers", 01777, kOwner, kLink, kOwner, false},
      {"OthersFileWhereOwnerGroupDiffers", 01777, kOwner, kFile, kNobody, true},
      {"OthersNullDevice", 01777, 0, kNull, kNobody, true},
      {"OthersFullDevice", 01777, 0, kFull, kNobody, true},
      {"OthersBlockDevice", 01777, 0, kBlock, kNobody, true},
      {"RootsOwnNullDevice", 01777, 0, kNull, 0, false},
      {"SaversOwnLinkInAnotherUsersFolder", 01777, kOwner, kLink, 0, false},
      {"SaversOwnFileInAnotherUsersFolder", 01777, kOwner, kFile, 0, false},
      {"OwnersNullDeviceInTheirFolder", 01777, kNobody, kNull, kNobody, false},
  };
  // A block device over an image of the test's own, all zeros.
  write("block.img", std::string(1 << 20, '\0'));
  const RunResult loop = runCommand({"losetup", "--find", "--show", path("block.img")}, dir_, "");
  const std::string device = loop.status == 0 ? loop.out.substr(0, loop.out.find('\n')) : "";
  UntriedRows untried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == kBlock && device.empty()) {
      untried.add(c.name, "losetup cannot attach an image here: needs mount's losetup");
      continue;
    }
    const std::string folder = std::string("d-") + c.name;
    const std::string entry = folder + "/x";
    fs::create_directory(path(folder));
    ASSERT_EQ(0, chown(path(folder).c_str(), c.folderOwner, kMemberGroup));
    ASSERT_EQ(0, chmod(path(folder).c_str(), c.folderMode));
    const std::string target = std::string("target-") + c.name;
    write(target, "old\n");
    fs::permissions(path(target), fs::perms(0666));
    switch (c.kind) {
      case kLink:
        fs::create_symlink("../" + target, path(entry));
        break;
      case kFile:
        write(entry, "old\n");
        break;
      case kNull:
      case kFull:
        ASSERT_TRUE(makeDeviceNode(path(entry), kMemoryDevices,
                                   c.kind == kNull ? kNullDevice : kFullDevice));
        break;
      case kBlock:
        ASSERT_EQ(0, mknod(path(entry).c_str(), S_IFBLK | 0666, statusOf(device).st_rdev));
        break;
    }
    ASSERT_EQ(0, lchown(path(entry).c_str(), c.entryOwner, kMemberGroup));
    const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({entry}) + "n\n");
    EXPECT_EQ(c.refused ? fiveRefused(entry) : kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(0, r.status);
    const bool link = c.kind == kLink;
    EXPECT_EQ(link && !c.refused ? "5\n" : "old\n", readFile(path(target)));
    if (c.kind == kFile) {
      EXPECT_EQ(c.refused ? "old\n" : "5\n", readFile(path(entry)));
    }
  }
  if (!device.empty()) {
    EXPECT_EQ(std::string(1 << 20, '\0'), readFile(path("block.img"))) << "the device was written";
    runCommand({"losetup", "--detach", device}, dir_, "");
  }
  untried.report();
}

// A link that another user plants in a sticky folder once the save has
// begun (after it has made its new file) is not followed either: the save
// finds the name moved on and says it could not write, and the file that
// was opened under an existing name, moved aside, is not written either.
TEST_F(SaveTest, LinkPlantedInAStickyFolderDuringTheSave) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of other users";
  fs::create_directory(path("sticky"));
  ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
  fs::create_directory(path("secret"));
  fs::permissions(path("secret"), fs::perms(0700));
  struct Case {
    const char* name;
    std::string file;
    bool existing;
  };
  const Case cases[] = {{"NewName", "sticky/new.txt", false},
                        {"ExistingName", "sticky/old.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("secret/victim", "secret\n");
    const bool existing = c.existing;
    if (existing) write(c.file, "old\n");
    const std::string input = saveFiveTo({c.file}) + "n\n";
    const std::vector<Call> calls = callsOfTheSave(input);
    if (calls.empty()) GTEST_SKIP() << whyNoTracing();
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
    EXPECT_EQ(fiveNotWritten(c.file), session.seen);
    EXPECT_EQ("secret\n", readFile(path("secret/victim")));
    EXPECT_FALSE(fs::exists(path("secret/made")));
    EXPECT_TRUE(fs::is_symlink(path(c.file)));
    if (existing) {
      EXPECT_EQ("old\n", readFile(path("sticky/moved.txt")));
    }
    EXPECT_EQ(existing ? "moved.txt\nold.txt\n" : "new.txt\n", listFolder(dir_).at("sticky/"));
    removeTree(path("sticky/"));
    fs::create_directory(path("sticky"));
    ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
  }
}

}  // namespace

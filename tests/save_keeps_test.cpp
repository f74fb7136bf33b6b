// Save tests: What a save keeps of the file it replaces: owner, group, mode with set-id
// bits, extended attributes, file flags, project and extent-size hint.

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
#include <cstring>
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
  const ino_t plainInode = statusOf(path("shared/plain.txt")).st_ino;
  for (const std::string name : {"shared/plain.txt", "shared/new.txt"}) {
    const RunResult saved = runProgram(programUnderTest(), dir_, saveFiveTo({name}));
    EXPECT_EQ(kFiveTyped + kSaveName, saved.out);
    EXPECT_EQ("5\n", readFile(path(name)));
  }
  EXPECT_EQ(plain, aclOf("shared/plain.txt"));
  EXPECT_NE(plainInode, statusOf(path("shared/plain.txt")).st_ino)
      << "written in place: the new file kept what it got from the folder";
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

// What the extended flags of a file hold: its project and extent-size hint.
fsxattr projectOf(const std::string& path) {
  fsxattr project = {};
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &project) != 0) project = {};
  if (fd >= 0) close(fd);
  return project;
}

// Each thing a save keeps, one row each: set by the tool a person sets it
// with, on an empty file that then gets its content, and read back the
// same after a save that replaced the file by a new one. A row whose file
// system does not take it is left out, with a line that says so; the
// project and extent-size hint need XFS, on an image of the test's own.
TEST_F(SaveTest, EachKeptAttributeSurvivesTheRename) {
  struct Row {
    std::string name;
    bool onXfs;
    std::vector<std::string> set;  // the command, the file's path added last
    std::string (*read)(const std::string& path);
  };
  const auto flags = [](const std::string& file) { return std::to_string(flagsOf(file)); };
  const auto project = [](const std::string& file) {
    return std::to_string(projectOf(file).fsx_projid);
  };
  const auto extentSize = [](const std::string& file) {
    return std::to_string(projectOf(file).fsx_extsize);
  };
  const auto note = [](const std::string& file) {
    char value[16] = {};
    return getxattr(file.c_str(), "user.note", value, sizeof value) < 0 ? "" : std::string(value);
  };
  std::vector<Row> rows;
  // Every flag that an owner or root may set but immutable and append-only,
  // which forbid the save itself.
  for (const char flag : std::string("suScdAjtCmx"))
    // cppcheck-suppress useStlAlgorithm
    rows.push_back(
        {std::string("Flag_") + flag, false, {"chattr", std::string("+") + flag}, flags});
  rows.push_back({"ProjectId", true, {"xfs_io", "-c", "chproj 42"}, project});
  rows.push_back({"ExtentSizeHint", true, {"xfs_io", "-c", "extsize 1m"}, extentSize});
  rows.push_back({"UserAttribute", false, {"setfattr", "-n", "user.note", "-v", "kept"}, note});
  const bool xfs = mountImage("xfs", std::size_t{300} << 20, {"mkfs.xfs", "-q"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.onXfs && !xfs) {
      std::cout << row.name
                << " not tried: cannot mount an XFS image here (needs root, xfsprogs)\n";
      continue;
    }
    const std::string file = (row.onXfs ? "xfs/" : "") + row.name;
    const std::string plain = (row.onXfs ? "xfs/" : "") + row.name + ".plain";
    write(file, "");
    write(plain, "old\n");
    std::vector<std::string> set = row.set;
    set.push_back(path(file));
    const bool taken = runCommand(set, dir_, "").status == 0;
    std::ofstream(path(file), std::ios::app) << "old\n";
    const std::string before = row.read(path(file));
    if (!taken || before == row.read(path(plain))) {
      std::cout << row.name << " not tried: the test folder's file system does not take it\n";
      continue;
    }
    const ino_t inode = statusOf(path(file)).st_ino;
    const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({file}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ("5\n", readFile(path(file)));
    EXPECT_EQ(before, row.read(path(file)));
    EXPECT_NE(inode, statusOf(path(file)).st_ino) << "written in place, not by a new file";
    runCommand({"chattr", "-sucSdAjtCmx", path(file)}, dir_, "");
  }
}

// While the new file beside the old one is written, no one else may read
// it, whatever the umask: the old file's content may be secret. The program
// is stopped once the scores are in it, and another user tries to read it.
TEST_F(SaveTest, NewFileUnreadableByOthersWhileWritten) {
  if (!kRoot) GTEST_SKIP() << "needs root, to read as another user";
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  fs::permissions(dir_, fs::perms(0755));
  write("secret.txt", "old\n");
  fs::permissions(path("secret.txt"), fs::perms(0600));
  const std::string input = saveFiveTo({"secret.txt"});
  const std::vector<Call> calls = callsOfTheSave(input);
  // The save's write of the scores fills the new file (the sanitizers
  // write probes of their own).
  const auto filling = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return call.name == "write" && call.line.find(", \"5\\n\", 2)") != std::string::npos &&
           call.line.rfind("write(1, ", 0) != 0;
  });
  ASSERT_NE(calls.end(), filling);
  write("secret.txt", "old\n");
  Session session;
  const pid_t stopped = startStopped(atCall(*filling, "signal=SIGSTOP"), "secret", input, &session);
  ASSERT_GT(stopped, 0);
  std::string newFile;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path().filename().string().rfind(".secret.txt.", 0) == 0) newFile = entry.path();
  EXPECT_FALSE(newFile.empty()) << "no new file beside the old one";
  EXPECT_EQ("5\n", readFile(newFile));
  const RunResult other = runCommand({"cat", newFile}, dir_, "", 10000, "", dropPrivileges);
  kill(stopped, SIGCONT);
  if (newFile.empty()) {
    finishSession(&session, 5000);
    return;
  }
  EXPECT_EQ(0, finishSession(&session, 5000));
  if (other.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_NE(0, other.status) << "another user read the new file: " << other.out;
  EXPECT_EQ("", other.out);
  EXPECT_EQ((Files{{"secret.txt", "5\n"}}), listFolder(dir_));
}

}  // namespace

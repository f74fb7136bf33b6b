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
#include "untried_rows.h"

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
  if (runCommand({"setfacl", "-m", "u:" + kNobodyName + ":rw-", "acl.txt"}, dir_, "").status != 0 ||
      setxattr(path("acl.txt").c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no ACLs or user attributes here (setfacl comes with 'apt-get install acl')";
  const std::string acl = aclOf("acl.txt");
  ASSERT_NE(std::string::npos, acl.find("user:" + kNobodyName + ":rw-")) << acl;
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
  ASSERT_EQ(
      0,
      runCommand({"setfacl", "-d", "-m", "u:" + kNobodyName + ":rwx", "shared"}, dir_, "").status);
  write("shared/touched.txt", "");
  const std::string inherited = aclOf("shared/touched.txt");
  ASSERT_NE(std::string::npos, inherited.find("user:" + kNobodyName + ":rwx")) << inherited;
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
  UntriedRows untried;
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
    if (c.flags != 0 && !setFlags(path("kept.txt"), c.flags, true)) {
      untried.add(c.name, "no file flags on the test folder's file system");
      continue;
    }
    const ino_t before = statusOf(path("kept.txt")).st_ino;
    const RunResult r = c.unprivileged
                            ? runUnprivileged(saveFiveTo({"kept.txt"}))
                            : runProgram(programUnderTest(), dir_, saveFiveTo({"kept.txt"}));
    if (r.status == kCannotDrop) {
      untried.add(c.name, "no unprivileged user to run as");
      continue;
    }
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ("5\n", readFile(path("kept.txt")));
    const struct stat saved = statusOf(path("kept.txt"));
    EXPECT_NE(before, saved.st_ino) << "not replaced by a rename";
    EXPECT_EQ(c.mode, saved.st_mode & 07777);
    EXPECT_EQ(c.unprivileged ? kNobody : 0, saved.st_uid);
    unsigned char kept[sizeof capability] = {};
    const ssize_t size =
        getxattr(path("kept.txt").c_str(), "security.capability", kept, sizeof kept);
    if (c.capability) {
      EXPECT_EQ(static_cast<ssize_t>(sizeof capability), size);
      EXPECT_EQ(0, std::memcmp(capability, kept, sizeof kept)) << "another capability";
    } else {
      EXPECT_EQ(-1, size) << "a capability the file did not have";
      EXPECT_EQ(ENODATA, errno);
    }
    const int flags = flagsOf(path("kept.txt"));
    EXPECT_NE(-1, flags) << "the saved file's flags cannot be read";
    EXPECT_EQ(c.flags, flags & (FS_NODUMP_FL | FS_NOATIME_FL));
    fs::remove(path("kept.txt"));
  }
  untried.report();
}

// An extended attribute whose value is empty is kept like any other: the
// file is replaced by a new one that has it, empty.
TEST_F(SaveTest, AttributeWithAnEmptyValue) {
  write("kept.txt", "old\n");
  if (setxattr(path("kept.txt").c_str(), "user.tag", "", 0, 0) != 0)
    GTEST_SKIP() << "no user attributes on the test folder's file system";
  const ino_t before = statusOf(path("kept.txt")).st_ino;
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"kept.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ((Files{{"kept.txt", "5\n"}}), listFolder(dir_));
  EXPECT_NE(before, statusOf(path("kept.txt")).st_ino) << "written in place, not replaced";
  char tag[8] = {};
  EXPECT_EQ(0, getxattr(path("kept.txt").c_str(), "user.tag", tag, sizeof tag));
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
  if (traced.empty()) GTEST_SKIP() << whyNoTracing();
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

std::string flagsText(const std::string& file) { return std::to_string(flagsOf(file)); }
std::string projectText(const std::string& file) {
  return std::to_string(projectOf(file).fsx_projid);
}
std::string extentSizeText(const std::string& file) {
  return std::to_string(projectOf(file).fsx_extsize);
}
std::string noteText(const std::string& file) {
  char value[16] = {};
  return getxattr(file.c_str(), "user.note", value, sizeof value) < 0 ? "" : std::string(value);
}

// The file systems a kept attribute is tried on: the test folder's (ext4,
// say), or an image of the test's own.
enum class KeptOn { kTestFolder, kXfs, kBtrfs };

struct KeptRow {
  std::string name;
  KeptOn on;
  std::vector<std::string> set;  // the command, the file's path added last
  std::string (*read)(const std::string& path);
};
void PrintTo(const KeptRow& row, std::ostream* out) { *out << row.name; }

std::vector<KeptRow> makeKeptRows() {
  std::vector<KeptRow> rows;
  // Every flag that an owner or root may set but immutable and append-only,
  // which forbid the save itself; no copy on write and no compression are
  // btrfs's.
  for (const char flag : std::string("suScdAjtCmx")) {
    const KeptOn on = flag == 'C' || flag == 'm' ? KeptOn::kBtrfs : KeptOn::kTestFolder;
    rows.push_back(
        {std::string("Flag") + flag, on, {"chattr", std::string("+") + flag}, flagsText});
  }
  rows.push_back({"ProjectId", KeptOn::kXfs, {"xfs_io", "-c", "chproj 42"}, projectText});
  rows.push_back({"ExtentSizeHint", KeptOn::kXfs, {"xfs_io", "-c", "extsize 1m"}, extentSizeText});
  rows.push_back({"UserAttribute",
                  KeptOn::kTestFolder,
                  {"setfattr", "-n", "user.note", "-v", "kept"},
                  noteText});
  return rows;
}

class KeptAttributeTest : public SaveTest, public ::testing::WithParamInterface<KeptRow> {};

// Each thing a save keeps, one test each: set by the tool a person sets it
// with, on an empty file that then gets its content, and read back the
// same after a save that replaced the file by a new one. A row that this
// machine cannot set is skipped, saying why.
TEST_P(KeptAttributeTest, SurvivesTheRename) {
  const KeptRow& row = GetParam();
  std::string folder;
  std::string refused;
  if (row.on == KeptOn::kXfs) {
    refused = mountImage("xfs", std::size_t{300} << 20, {"mkfs.xfs", "-q"}, "xfsprogs");
    folder = "xfs/";
  } else if (row.on == KeptOn::kBtrfs) {
    refused = mountImage("btrfs", std::size_t{120} << 20, {"mkfs.btrfs", "-q"}, "btrfs-progs");
    folder = "btrfs/";
  }
  if (!refused.empty()) GTEST_SKIP() << refused;
  const std::string file = folder + row.name;
  const std::string plain = folder + row.name + ".plain";
  write(file, "");
  write(plain, "old\n");
  std::vector<std::string> set = row.set;
  set.push_back(path(file));
  const RunResult setting = runCommand(set, dir_, "");
  std::ofstream(path(file), std::ios::app) << "old\n";
  const std::string before = row.read(path(file));
  if (setting.status != 0 || before == row.read(path(plain)))
    GTEST_SKIP() << set[0] << " could not set it on this file system: "
                 << setting.err.substr(0, setting.err.find('\n'));
  const ino_t inode = statusOf(path(file)).st_ino;
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({file}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ("5\n", readFile(path(file)));
  EXPECT_EQ(before, row.read(path(file)));
  EXPECT_NE(inode, statusOf(path(file)).st_ino) << "written in place, not by a new file";
  runCommand({"chattr", "-sucSdAjtCmx", path(file)}, dir_, "");
}

INSTANTIATE_TEST_SUITE_P(Each, KeptAttributeTest, ::testing::ValuesIn(makeKeptRows()),
                         [](const auto& info) { return info.param.name; });

// While the new file beside the old one is written, no one else may read
// it, whatever the umask: the old file's content may be secret. The program
// is stopped once the scores are in it, and another user tries to read it.
TEST_F(SaveTest, NewFileUnreadableByOthersWhileWritten) {
  if (!kRoot) GTEST_SKIP() << "needs root, to read as another user";
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  fs::permissions(dir_, fs::perms(0755));
  write("secret.txt", "old\n");
  fs::permissions(path("secret.txt"), fs::perms(0600));
  const std::string input = saveFiveTo({"secret.txt"});
  const std::vector<Call> calls = callsOfTheSave(input);
  // The save's write of the scores fills the new file (the sanitizers
  // write probes of their own).
  const auto filling = std::find_if(calls.begin(), calls.end(), writesTheFive);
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

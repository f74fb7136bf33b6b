// Save tests: Where a save goes: through links, to hard-linked files, devices and FIFOs,
// names at the length limits, mounted files and folders that refuse.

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

// ---- Saves of one shape: a folder laid out, one save, the folder after ----

// What a case lays out: a folder (a name ending in a slash), a file with
// content, a symbolic link to linkTo, or a hard link to linkTo.
struct Laid {
  std::string name;
  std::string content;
  std::string linkTo;
  bool hard = false;
};

struct SaveCase {
  std::string name;
  std::vector<Laid> lay;
  std::string saveTo;
  Files after;
  std::vector<std::string> links;       // entries that must still be symbolic links
  std::map<std::string, bool> renamed;  // entries replaced by a new file, or written in place
};
void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

std::vector<SaveCase> makeSaveCases() {
  const std::string existing(250, 'e');
  const std::string fresh(250, 'f');
  std::vector<SaveCase> cases = {
      {"SymbolicLinkStaysALink",
       {{"sub/", "", "", false},
        {"sub/real.txt", "old\n", "", false},
        {"link.txt", "", "sub/real.txt", false}},
       "link.txt",
       {{"sub/", "real.txt\n"}, {"link.txt", "5\n"}},
       {"link.txt"},
       {{"sub/real.txt", true}}},
      {"HardLinksShareTheSave",
       {{"a.txt", "old\n", "", false}, {"b.txt", "", "a.txt", true}},
       "a.txt",
       {{"a.txt", "5\n"}, {"b.txt", "5\n"}},
       {},
       {{"a.txt", false}}},
      // A name that leaves no room for ".NAME.XXXXXX.tmp" is cut short in
      // the new file's own name: a long name is replaced by a rename too.
      {"LongExistingName",
       {{existing, "old\n", "", false}, {"to-existing", "", existing, false}},
       "to-existing",
       {{existing, "5\n"}, {"to-existing", "5\n"}},
       {"to-existing"},
       {{existing, true}}},
      {"LongNewName",
       {{"to-fresh", "", fresh, false}},
       "to-fresh",
       {{fresh, "5\n"}, {"to-fresh", "5\n"}},
       {"to-fresh"},
       {}},
      {"FolderAndParentInTheName",
       {{"sub/", "", "", false}, {"old.txt", "old\n", "", false}},
       "sub/../old.txt",
       {{"sub/", ""}, {"old.txt", "5\n"}},
       {},
       {{"old.txt", true}}},
  };
  // ".NAME.XXXXXX.tmp" takes 12 bytes more than the name, and 255 bytes fit
  // a name; such a name is reached through a link, being longer than a
  // typed one.
  for (const std::size_t length : {243, 244, 255}) {
    const std::string name(length, 'n');
    const std::string link = "to-" + std::to_string(length);
    cases.push_back({"Existing" + std::to_string(length) + "Bytes",
                     {{name, "old\n", "", false}, {link, "", name, false}},
                     link,
                     {{name, "5\n"}, {link, "5\n"}},
                     {link},
                     {{name, true}}});
    cases.push_back({"New" + std::to_string(length) + "Bytes",
                     {{link, "", name, false}},
                     link,
                     {{name, "5\n"}, {link, "5\n"}},
                     {link},
                     {}});
  }
  return cases;
}

class SaveCaseTest : public SaveTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveCaseTest, WholeSave) {
  const SaveCase& c = GetParam();
  for (const Laid& laid : c.lay) {
    if (laid.name.back() == '/')
      fs::create_directory(path(laid.name));
    else if (laid.hard)
      fs::create_hard_link(path(laid.linkTo), path(laid.name));
    else if (!laid.linkTo.empty())
      fs::create_symlink(laid.linkTo, path(laid.name));
    else
      write(laid.name, laid.content);
  }
  std::map<std::string, ino_t> inodes;
  for (const auto& entry : c.renamed) inodes[entry.first] = statusOf(path(entry.first)).st_ino;

  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({c.saveTo}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(c.after, listFolder(dir_));
  for (const std::string& link : c.links) EXPECT_TRUE(fs::is_symlink(path(link))) << link;
  for (const auto& [entry, renamed] : c.renamed)
    EXPECT_EQ(renamed, statusOf(path(entry)).st_ino != inodes[entry])
        << entry << (renamed ? " was written in place" : " was replaced by a new file");
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveCaseTest, ::testing::ValuesIn(makeSaveCases()),
                         [](const auto& info) { return info.param.name; });

// Where the new file's random name is taken (an old ".NAME.XXXXXX.tmp",
// or another program's), the save tries another name: the file is still
// replaced by a new one, and the one in the way is left alone. strace
// makes the first making find its name taken.
TEST_F(SaveTest, NewFilesNameTaken) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("old.txt", "old\n");
  const std::vector<Call> calls = callsOfTheSave(saveFiveTo({"old.txt"}));
  const auto making = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return call.line.find("\".old.txt.") != std::string::npos &&
           call.line.find("O_EXCL") != std::string::npos;
  });
  ASSERT_NE(calls.end(), making);
  const ino_t before = statusOf(path("old.txt")).st_ino;
  const RunResult r = runCommand(underStrace(programUnderTest(), atCall(*making, "error=EEXIST")),
                                 dir_, saveFiveTo({"old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ((Files{{"old.txt", "5\n"}}), listFolder(dir_));
  EXPECT_NE(before, statusOf(path("old.txt")).st_ino) << "written in place, not replaced";
}

// A save into a folder that its owner may write and enter but not read
// (mode 0300) saves, and says nothing: the folder's sync, which needs it
// opened, is left out there. The folder's flags cannot be read either, and
// still the save takes the rename route: an existing file is replaced by a
// new one (a new inode), and a new name made by a rename of a new file
// (which only the trace can tell from one made directly under the name).
TEST_F(SaveTest, FolderThatCannotBeRead) {
  fs::permissions(dir_, fs::perms(0777));
  fs::create_directory(path("d"));
  write("d/old.txt", "old\n");
  if (kRoot) {
    ASSERT_EQ(0, chown(path("d").c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chown(path("d/old.txt").c_str(), kNobody, kNobody));
  }
  fs::permissions(path("d"), fs::perms(0300));
  const ino_t before = statusOf(path("d/old.txt")).st_ino;
  // The log lies where the unprivileged run may write it.
  const std::string log = path("renames.log");
  const std::vector<std::string> traced = underStrace(program(), {"-e", "trace=renameat2"}, log);
  if (traced.empty()) GTEST_SKIP() << whyNoTracing();
  const RunResult r =
      runCommand(traced, dir_, saveFiveTo({"d/new.txt", "d/old.txt"}), 10000, "", dropPrivileges);
  fs::permissions(path("d"), fs::perms(0700));
  if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("5\n", readFile(path("d/new.txt")));
  EXPECT_EQ("old\n", readFile(path("d/old.txt")));
  EXPECT_NE(std::string::npos, readFile(log).find("\"new.txt\", RENAME_NOREPLACE) = 0"))
      << readFile(log);
  fs::permissions(path("d"), fs::perms(0300));
  const RunResult old = runUnprivileged(saveFiveTo({"d/old.txt"}));
  fs::permissions(path("d"), fs::perms(0700));
  EXPECT_EQ(kFiveTyped + kSaveName, old.out);
  EXPECT_EQ("5\n", readFile(path("d/old.txt")));
  EXPECT_NE(before, statusOf(path("d/old.txt")).st_ino) << "written in place";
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

// A file with another mounted over it cannot be renamed over: it is written
// in place.
TEST_F(SaveTest, BindMountedFile) {
  write("source.txt", "old\n");
  write("target.txt", "other\n");
  if (!bindMount("source.txt", "target.txt")) GTEST_SKIP() << "cannot mount here (needs root)";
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

// A device is written, and stays what it was.
TEST_F(SaveTest, DeviceIsWritten) {
  if (!makeDeviceNode(path("null"), kMemoryDevices, kNullDevice))
    GTEST_SKIP() << "needs root, to make a device node of its own";
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"null"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(fs::is_character_file(path("null")));
  EXPECT_EQ((Files{{"null", kDeviceMark}}), listFolder(dir_));
}

// A FIFO is written, and stays what it was.
TEST_F(SaveTest, FifoIsWritten) {
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);  // cppcheck-suppress resourceLeak
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"fifo"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, r.status);
  char received[16] = {};
  EXPECT_EQ(2, read(reader, received, sizeof received));
  EXPECT_EQ("5\n", std::string(received));
  close(reader);
  EXPECT_EQ((Files{{"fifo", kFifoMark}}), listFolder(dir_));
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

// ---- The route a save takes, as its file system and folder let it ----

// A file the save replaces gets a new inode; one written in place keeps
// its own, and its other links. So the route is seen without a trace.

// On a file system that has no extended attributes, no file flags and no
// flags of its folders (FUSE, as bindfs --xattr-none mounts it), there is
// nothing of them to keep: an existing file is replaced by a new one.
TEST_F(SaveTest, ReplacedWhereTheFileSystemHasNoAttributesOrFlags) {
  fs::create_directory(path("real"));
  write("real/old.txt", "old\n");
  Session bindfs;
  const std::string unmounted =
      mountFuse({"bindfs", "-f", "--xattr-none", path("real"), path("fuse")}, "fuse", &bindfs);
  if (!unmounted.empty()) GTEST_SKIP() << unmounted;
  const ino_t before = statusOf(path("real/old.txt")).st_ino;
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"fuse/old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ(0, runCommand({"umount", path("fuse")}, dir_, "").status);
  EXPECT_EQ(0, finishSession(&bindfs, 5000));
  EXPECT_EQ((Files{{"old.txt", "5\n"}}), listFolder(path("real")));
  EXPECT_NE(before, statusOf(path("real/old.txt")).st_ino) << "written in place";
}

// In a folder whose new files inherit a flag (chattr +d: no dump), a file
// without that flag is still replaced: its new file is made to lose the
// inherited flag, and so to keep just what the old one had.
TEST_F(SaveTest, ReplacedInAFolderWhoseFilesInheritAFlag) {
  fs::create_directory(path("nodump"));
  write("nodump/old.txt", "old\n");
  if (!setFlags(path("nodump"), FS_NODUMP_FL, true))
    GTEST_SKIP() << "no file flags on the test folder's file system";
  write("nodump/probe.txt", "");
  const bool inherits = (flagsOf(path("nodump/probe.txt")) & FS_NODUMP_FL) != 0;
  fs::remove(path("nodump/probe.txt"));
  if (!inherits) GTEST_SKIP() << "new files do not inherit chattr +d on this file system";
  const ino_t before = statusOf(path("nodump/old.txt")).st_ino;
  const RunResult r = runProgram(programUnderTest(), dir_, saveFiveTo({"nodump/old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ("5\n", readFile(path("nodump/old.txt")));
  EXPECT_NE(before, statusOf(path("nodump/old.txt")).st_ino) << "written in place";
  EXPECT_EQ(0, flagsOf(path("nodump/old.txt")) & FS_NODUMP_FL) << "the inherited flag stayed";
}

// A file whose list of extended attributes grows while the save reads it
// (the list's second read finds it longer: ERANGE) is read again, and then
// replaced, its attributes kept.
TEST_F(SaveTest, ReplacedWhereTheAttributesGrowWhileRead) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("old.txt", "old\n");
  if (setxattr(path("old.txt").c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on the test folder's file system";
  for (const char* call : {"flistxattr", "fgetxattr"}) {
    SCOPED_TRACE(call);
    const ino_t before = statusOf(path("old.txt")).st_ino;
    const RunResult r =
        runCommand(underStrace(programUnderTest(),
                               {"-e", std::string("inject=") + call + ":error=ERANGE:when=2"}),
                   dir_, saveFiveTo({"old.txt"}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ("5\n", readFile(path("old.txt")));
    EXPECT_NE(before, statusOf(path("old.txt")).st_ino) << "written in place";
    char note[8] = {};
    EXPECT_EQ(4, getxattr(path("old.txt").c_str(), "user.note", note, sizeof note));
  }
}

}  // namespace

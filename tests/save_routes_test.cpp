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

}  // namespace

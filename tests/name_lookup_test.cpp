#include "name_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "folder_test.h"

namespace {

namespace fs = std::filesystem;

class NameLookupTest : public FolderTest {
 protected:
  void TearDown() override {
    if (entry_.folder >= 0) close(entry_.folder);
    FolderTest::TearDown();
  }

  // Looks up name, relative to the test's folder unless it is absolute.
  int lookUp(const std::string& name) {
    if (entry_.folder >= 0) close(entry_.folder);
    entry_ = Entry();
    return lookUpName(name[0] == '/' ? name.c_str() : path(name).c_str(), &entry_);
  }

  // Whether the found entry's folder is the folder at path.
  bool foundIn(const std::string& folder) const {
    struct stat found = {};
    struct stat wanted = {};
    return fstat(entry_.folder, &found) == 0 && stat(folder.c_str(), &wanted) == 0 &&
           found.st_dev == wanted.st_dev && found.st_ino == wanted.st_ino;
  }

  // A chain of count links, link1 -> link2 -> ... -> target, in the folder.
  void makeChain(const std::string& prefix, int count, const std::string& target) const {
    for (int i = 1; i <= count; ++i)
      fs::create_symlink(i == count ? target : prefix + std::to_string(i + 1),
                         path(prefix + std::to_string(i)));
  }

  Entry entry_;
};

TEST_F(NameLookupTest, ExistingAndNewNames) {
  fs::create_directories(path("a/b"));
  std::ofstream(path("a/b/f.txt")) << "x";
  struct Case {
    const char* name;
    std::string lookUp;
    std::string folder;
    std::string entry;
    bool exists;
  };
  const Case cases[] = {
      {"Plain", "a/b/f.txt", "a/b", "f.txt", true},
      {"New", "a/b/new.txt", "a/b", "new.txt", false},
      {"DotsAndSlashes", "a/./b//../b/f.txt", "a/b", "f.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, lookUp(c.lookUp));
    EXPECT_TRUE(foundIn(path(c.folder)));
    EXPECT_EQ(c.entry, entry_.name);
    EXPECT_EQ(c.exists, entry_.exists);
  }
}

// A link is read relative to the folder it lies in, not the working folder,
// and an absolute one from the root; a link among the folders is followed.
TEST_F(NameLookupTest, LinksFollowedFromTheirOwnFolder) {
  fs::create_directories(path("d/sub"));
  fs::create_directory(path("sub"));  // where a link read from the wrong folder would lead
  fs::create_symlink("sub/new.txt", path("d/link"));
  fs::create_symlink(path("d/sub"), path("absolute"));
  fs::create_symlink("d", path("folderlink"));
  struct Case {
    const char* name;
    std::string lookUp;
    std::string folder;
    std::string entry;
  };
  const Case cases[] = {
      {"Relative", "d/link", "d/sub", "new.txt"},
      {"Absolute", "absolute/x.txt", "d/sub", "x.txt"},
      {"AmongFolders", "folderlink/link", "d/sub", "new.txt"},
      {"UpFromALinkedFolder", "folderlink/../d/sub/y.txt", "d/sub", "y.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, lookUp(c.lookUp));
    EXPECT_TRUE(foundIn(path(c.folder)));
    EXPECT_EQ(c.entry, entry_.name);
    EXPECT_FALSE(entry_.exists);
  }
}

// As many links as the kernel follows, 40, and no more, to a file that
// exists and to one that does not.
TEST_F(NameLookupTest, AtMostFortyLinks) {
  std::ofstream(path("target.txt")) << "x";
  makeChain("e", 41, "target.txt");
  makeChain("m", 41, "missing.txt");
  for (const char* prefix : {"e", "m"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(0, lookUp(std::string(prefix) + "2"));  // 40 links
    EXPECT_TRUE(foundIn(dir_));
    EXPECT_EQ(std::string(prefix) == "e" ? "target.txt" : "missing.txt", entry_.name);
    EXPECT_EQ(ELOOP, lookUp(std::string(prefix) + "1"));  // 41 links
    EXPECT_EQ(-1, entry_.folder);
  }
  fs::create_symlink("loop", path("loop"));
  EXPECT_EQ(ELOOP, lookUp("loop"));
}

// A name looked up, and the errno that the look gives, or 0.
struct LookUpCase {
  const char* name;
  std::string lookUp;
  int error;
};

TEST_F(NameLookupTest, NamesThatLeadToNoFile) {
  fs::create_directory(path("folder"));
  std::ofstream(path("file.txt")) << "x";
  fs::create_symlink("folder/", path("to-folder"));
  const LookUpCase cases[] = {
      {"TrailingSlash", "folder/", EISDIR},
      {"Dot", "folder/.", EISDIR},
      {"DotDot", "folder/..", EISDIR},
      {"LinkToAFolderOnly", "to-folder", EISDIR},
      {"MissingFolder", "nofolder/x.txt", ENOENT},
      {"ThroughAFile", "file.txt/x.txt", ENOTDIR},
  };
  for (const LookUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, lookUp(c.lookUp));
    EXPECT_EQ(-1, entry_.folder);
  }
  EXPECT_EQ(ENOENT, lookUpName("", &entry_));
}

// In a sticky folder that everyone may write, what another user left there
// is not followed or taken, whatever the machine's own settings; what the
// user or the folder's owner left is.
TEST_F(NameLookupTest, StickyFolderRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
  fs::create_directory(path("sticky"));
  ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
  std::ofstream(path("target.txt")) << "x";
  std::ofstream(path("sticky/theirs.txt")) << "x";
  std::ofstream(path("sticky/mine.txt")) << "x";
  ASSERT_EQ(0, mkfifo(path("sticky/fifo").c_str(), 0666));
  fs::create_directory(path("sticky/folder"));
  fs::create_symlink("../target.txt", path("sticky/their-link"));
  fs::create_symlink("../new.txt", path("sticky/their-new"));
  fs::create_symlink("../target.txt", path("sticky/my-link"));
  for (const char* name : {"theirs.txt", "fifo", "folder"})
    EXPECT_EQ(0, chown(path(std::string("sticky/") + name).c_str(), kStranger, kStranger));
  for (const char* name : {"their-link", "their-new"})
    EXPECT_EQ(0, lchown(path(std::string("sticky/") + name).c_str(), kStranger, kStranger));

  const LookUpCase cases[] = {
      {"LinkOfAnother", "sticky/their-link", EACCES},
      {"LinkOfAnotherToNewName", "sticky/their-new", EACCES},
      {"FileOfAnother", "sticky/theirs.txt", EACCES},
      {"FifoOfAnother", "sticky/fifo", EACCES},
      {"FolderOfAnother", "sticky/folder/x.txt", 0},
      {"OwnLink", "sticky/my-link", 0},
      {"OwnFile", "sticky/mine.txt", 0},
  };
  for (const LookUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, lookUp(c.lookUp));
  }
  // The folder's owner may leave links and files for others.
  ASSERT_EQ(0, chown(path("sticky").c_str(), kStranger, kStranger));
  EXPECT_EQ(0, lookUp("sticky/their-link"));
  EXPECT_EQ(0, lookUp("sticky/theirs.txt"));
  // Where others may not write, nothing is a trap.
  ASSERT_EQ(0, chmod(path("sticky").c_str(), 01755));
  ASSERT_EQ(0, chown(path("sticky").c_str(), 0, 0));
  EXPECT_EQ(0, lookUp("sticky/their-link"));
}

}  // namespace

// Save tests: the built program saves over files of every kind, under the
// faults a disk and a busy machine bring. The saved file, the old file, the
// output and the folder left behind are compared.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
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

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { removeTree(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  std::string dir_;
};

// A write that fails midway leaves the old file whole and no new file about.
TEST_F(SaveTest, FailedWriteKeepsOldFile) {
  write("old.txt", "1\n2\n3\n");
  write("big.txt", repeat("123456.789\n", 100));
  const auto limitFileSize = [] {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    const rlimit limit = {512, 512};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  const RunResult r =
      runProgram(APP_PATH, dir_, "f\nbig.txt\ny\nold.txt\nn\n", 10000, "", limitFileSize);

  std::string echoes;
  for (int i = 0; i < 100; ++i) echoes += "Echo of score read from file 123457\n";
  EXPECT_EQ(kSource + kReadName + echoes + listing(std::vector<std::string>(100, "123457")) +
                average("123456.8") + kSave + kSaveName + "Error writing file <old.txt>!\n" +
                kSave + kNotSaved,
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"big.txt", repeat("123456.789\n", 100)}, {"old.txt", "1\n2\n3\n"}}),
            listFolder(dir_));
}

// Saves to one name at the same moment end as one whole save, never a mix.
TEST_F(SaveTest, ConcurrentSavesEndAsOneSave) {
  constexpr int kRuns = 12;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each run saves a table of its own length, so that a mix would show.
    std::vector<std::string> saves;
    std::vector<Session> sessions(kRuns);
    for (int k = 1; k <= kRuns; ++k) {
      const std::string line = std::to_string(k) + "\n";
      saves.push_back(repeat(line, 8 * k));
      Session& session = sessions[static_cast<std::size_t>(k - 1)];
      ASSERT_TRUE(startSession(APP_PATH, dir_, &session));
      ASSERT_TRUE(sendInput(&session, "i\n" + saves.back() + "-1\ny\n"));
    }
    for (Session& session : sessions) ASSERT_TRUE(waitForOutput(&session, kSaveName, 5000));
    for (Session& session : sessions) ASSERT_TRUE(sendInput(&session, "same.txt\n"));
    for (Session& session : sessions) EXPECT_EQ(0, finishSession(&session, 5000));

    const Files left = listFolder(dir_);
    ASSERT_EQ(1u, left.size()) << "a new file was left behind";
    const std::string saved = left.at("same.txt");
    EXPECT_NE(saves.end(), std::find(saves.begin(), saves.end(), saved)) << saved;
  }
}

TEST_F(SaveTest, ReplacedFileKeepsItsMode) {
  write("kept.txt", "old\n");
  fs::permissions(path("kept.txt"), fs::perms(0640));
  const RunResult r = runProgram(APP_PATH, dir_, saveFiveTo({"kept.txt", "new.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, r.out);
  EXPECT_EQ("5\n", readFile(path("kept.txt")));
  EXPECT_EQ(fs::perms(0640), fs::status(path("kept.txt")).permissions());

  // Only the first save happened; a second run makes a new file.
  const RunResult fresh = runProgram(APP_PATH, dir_, saveFiveTo({"new.txt"}));
  EXPECT_EQ(0, fresh.status);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::perms(0666 & ~mask), fs::status(path("new.txt")).permissions());
}

// A symbolic link stays a link, and the file it names gets the scores.
TEST_F(SaveTest, SymbolicLinkStaysALink) {
  fs::create_directory(path("sub"));
  write("sub/real.txt", "old\n");
  fs::create_symlink("sub/real.txt", path("link.txt"));
  const RunResult r = runProgram(APP_PATH, dir_, saveFiveTo({"link.txt"}));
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
  const RunResult r = runProgram(APP_PATH, dir_, saveFiveTo({"a.txt"}));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"a.txt", "5\n"}, {"b.txt", "5\n"}}), listFolder(dir_));
  EXPECT_EQ(2u, fs::hard_link_count(path("a.txt")));
}

// A device or a FIFO is written, and stays what it was.
TEST_F(SaveTest, DeviceAndFifo) {
  const RunResult toNull = runProgram(APP_PATH, dir_, saveFiveTo({"/dev/null"}));
  EXPECT_EQ(kFiveTyped + kSaveName, toNull.out);
  EXPECT_EQ(0, toNull.status);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);  // cppcheck-suppress resourceLeak
  const RunResult toFifo = runProgram(APP_PATH, dir_, saveFiveTo({"fifo"}));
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
  // As root, the program runs as nobody, from a copy that nobody may run.
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  const std::string bin = makeTempDir();
  fs::copy_file(APP_PATH, bin + "/scores");
  fs::permissions(bin, fs::perms(0755));
  fs::permissions(dir_, fs::perms(0777));

  write("locked.txt", "old\n");
  fs::permissions(path("locked.txt"), fs::perms(0444));
  fs::create_directory(path("fixed"));
  write("fixed/open.txt", "old\n");
  fs::permissions(path("fixed/open.txt"), fs::perms(0666));
  fs::permissions(path("fixed"), fs::perms(root ? 0755 : 0555));

  const auto dropPrivileges = [root] {
    if (!root) return;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(125);
  };
  const RunResult r =
      runProgram(bin + "/scores", dir_, saveFiveTo({"locked.txt", "fixed/open.txt"}), 10000, "",
                 dropPrivileges);
  fs::permissions(path("fixed"), fs::perms(0755));
  removeTree(bin);
  if (r.status == 125) GTEST_SKIP() << "no unprivileged user to run as";

  EXPECT_EQ(
      kFiveTyped + kSaveName + "Error opening file <locked.txt> for writing!\n" + kSave + kSaveName,
      r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"fixed/", "open.txt\n"}, {"locked.txt", "old\n"}}), listFolder(dir_));
  EXPECT_EQ("5\n", readFile(path("fixed/open.txt")));
}

}  // namespace

/*
 * Checks what readScoresFromFile stores, counts and prints, for files made on the spot and for
 * paths that cannot be read. A test hands text to read, which writes it to scores.txt and passes
 * the path on to readPath; that fills a table of kMaxScores, keeps the printed text in printed_
 * and returns the stored scores as a vector. Each call replaces printed_, so a test looks at it
 * before reading again.
 */
#include "score_io.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_output.h"
#include "folder_test.h"

namespace {

using namespace std::string_literals;

// Reads a score file made from content, capturing what reading prints.
class ReadScoresFromFileTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    path_ = path("scores.txt");
  }

  std::vector<double> read(const std::string& content) {
    write("scores.txt", content);
    return readPath(path_);
  }

  std::vector<double> readPath(const std::string& name) {
    double scores[kMaxScores];
    int count = -1;
    printed_ =
        captureOutput([&] { count = readScoresFromFile(name.c_str(), name.size(), scores); });
    EXPECT_GE(count, 0);
    EXPECT_LE(count, kMaxScores);
    // A failed EXPECT does not stop the function, so a negative count is raised to 0 here to keep
    // the range valid.
    return std::vector<double>(scores, scores + std::max(0, count));
  }

  std::string path_;
  std::string printed_;
};

TEST_F(ReadScoresFromFileTest, AnyWhitespaceLayout) {
  EXPECT_EQ((std::vector<double>{90, 85.5, 70, 60}), read("90 85.5\n\n70\t60\n"));
  EXPECT_EQ(
      "Echo of score read from file 90\nEcho of score read from file 85.5\n"
      "Echo of score read from file 70\nEcho of score read from file 60\n",
      printed_);
}

TEST_F(ReadScoresFromFileTest, CrlfLineEnds) {
  EXPECT_EQ((std::vector<double>{1, 2}), read("1\r\n2\r\n"));
}

TEST_F(ReadScoresFromFileTest, StopsAtText) {
  EXPECT_EQ((std::vector<double>{90}), read("90\nword\n70\n"));
  EXPECT_EQ((std::vector<double>{85}), read("85e 70"));
  // 1e999 is beyond the range of a double, so reading ends there and the 2 is never reached.
  EXPECT_EQ((std::vector<double>{1}), read("1 1e999 2"));
  // The second point cannot belong to 1.2, so it starts a new number, .3.
  EXPECT_EQ((std::vector<double>{1.2, 0.3}), read("1.2.3"));
}

TEST_F(ReadScoresFromFileTest, NegativeAndZeroAreScores) {
  EXPECT_EQ((std::vector<double>{-5, 0}), read("-5 0"));
}

TEST_F(ReadScoresFromFileTest, EmptyFile) {
  EXPECT_TRUE(read("").empty());
  EXPECT_EQ("", printed_);
}

TEST_F(ReadScoresFromFileTest, FullTable) {
  // Exactly 100 scores fill the table without the message that it is full, which needs a further
  // score.
  EXPECT_EQ(std::vector<double>(100, 7), read(std::string(200, ' ') + [] {
              std::string s;
              for (int i = 0; i < 100; ++i) s += "7\n";
              return s;
            }()));
  EXPECT_EQ(std::string::npos, printed_.find("full"));

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "7 ";
  EXPECT_EQ(std::vector<double>(100, 7), read(many));
  EXPECT_NE(std::string::npos,
            printed_.find("The score table is full: at most 100 scores can be held.\n"));
}

TEST_F(ReadScoresFromFileTest, UnreadableFiles) {
  EXPECT_TRUE(readPath(path_ + "-missing").empty());
  EXPECT_EQ("Error opening file <" + path_ + "-missing> for reading!", printed_);

  // Nothing was written in this test, so the name scores.txt is still free for a folder.
  std::filesystem::create_directory(path_);
  EXPECT_TRUE(readPath(path_).empty());
  EXPECT_EQ("Error opening file <" + path_ + "> for reading!", printed_);
}

}  // namespace

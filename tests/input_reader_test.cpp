#include "input_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_output.h"
#include "score_io.h"

namespace {

// A descriptor whose reads hand over the parts one by one, as a terminal
// hands over a line a read: a socket of packets, each part one packet,
// the writing end closed after the last.
int partsToRead(const std::vector<std::string>& parts) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return -1;
  for (const std::string& part : parts)
    if (!part.empty() &&
        write(ends[1], part.data(), part.size()) != static_cast<ssize_t>(part.size()))
      ADD_FAILURE() << "could not write a part";
  close(ends[1]);
  return ends[0];
}

std::unique_ptr<InputReader> readerOf(int fd) { return std::make_unique<InputReader>(fd); }

// The scores typed on the console that in reads, the prompts put aside.
std::vector<double> enterScores(InputReader* in) {
  double scores[kMaxScores];
  int count = 0;
  captureOutput([&] { count = readScoresInteractively(in, scores); });
  return std::vector<double>(scores, scores + count);
}

// The scores typed on a console whose reads hand over parts.
std::vector<double> enterScores(const std::vector<std::string>& parts) {
  const int fd = partsToRead(parts);
  std::vector<double> scores = enterScores(readerOf(fd).get());
  close(fd);
  return scores;
}

// A number, a run of blanks, zeros or digits, an exponent and a sign, each
// split at every byte across two reads, are read as when they come in one.
TEST(InputReaderTest, NumbersSplitAtEveryByteAcrossTwoReads) {
  const std::string texts[] = {
      "123.456e-7\n",
      std::string(300, ' ') + "\t 42\n",
      std::string(300, '0') + "7\n",
      "1." + std::string(300, '3') + "\n",
      "5e+" + std::string(200, '0') + "3\n",
      "+.5E-1 and text\n",
      "85e+\n",
  };
  for (const std::string& entry : texts) {
    const std::string text = entry + "1\n-1\n";
    const std::vector<double> whole = enterScores({text});
    ASSERT_EQ(2u, whole.size()) << text;
    for (std::size_t split = 1; split < text.size(); ++split) {
      SCOPED_TRACE(text.substr(0, 20) + " split after " + std::to_string(split));
      EXPECT_EQ(whole, enterScores({text.substr(0, split), text.substr(split)}));
    }
  }
}

// The parts of a line come together, split anywhere; a line too long to
// keep is used up whole, and the end of a read ends that read alone.
TEST(InputReaderTest, LinesSplitAtEveryByte) {
  const std::string text = "yes\n" + std::string(150, 'x') + "\n\nlast";
  for (std::size_t split = 1; split < text.size(); ++split) {
    SCOPED_TRACE("split after " + std::to_string(split));
    const int fd = partsToRead({text.substr(0, split), text.substr(split)});
    const auto in = readerOf(fd);
    char line[100];
    LineRead read = in->readLine(line, sizeof line);
    EXPECT_EQ(Line::kRead, read.kind);
    EXPECT_EQ("yes", std::string(line, read.length));
    EXPECT_EQ(Line::kTooLong, in->readLine(line, sizeof line).kind);
    read = in->readLine(line, sizeof line);
    EXPECT_EQ(Line::kRead, read.kind);
    EXPECT_EQ(0u, read.length);
    read = in->readLine(line, sizeof line);
    EXPECT_EQ(Line::kRead, read.kind);
    EXPECT_EQ("last", std::string(line, read.length));
    EXPECT_EQ(Line::kEnd, in->readLine(line, sizeof line).kind);
    EXPECT_FALSE(in->failed());
    close(fd);
  }
}

// A line of 99 characters is kept, one of 100 is too long.
TEST(InputReaderTest, LongestLine) {
  const int fd = partsToRead({std::string(99, 'a') + "\n" + std::string(100, 'b') + "\n"});
  const auto in = readerOf(fd);
  char line[100];
  const LineRead read = in->readLine(line, sizeof line);
  EXPECT_EQ(Line::kRead, read.kind);
  EXPECT_EQ(std::string(99, 'a'), std::string(line, read.length));
  EXPECT_EQ(Line::kTooLong, in->readLine(line, sizeof line).kind);
  close(fd);
}

// A non-blocking pipe with a slow writer: a read that finds nothing waits
// for the writer, and every byte comes.
TEST(InputReaderTest, NonBlockingPipeWaitsForItsWriter) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  ASSERT_EQ(0, fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK));
  std::thread writer([&ends] {
    for (const std::string part : {"7", "0\n8", "0", "\n-1\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (write(ends[1], part.data(), part.size()) < 0) break;
    }
    close(ends[1]);
  });
  const auto in = readerOf(ends[0]);
  const std::vector<double> scores = enterScores(in.get());
  writer.join();
  close(ends[0]);
  EXPECT_EQ((std::vector<double>{70, 80}), scores);
  EXPECT_FALSE(in->failed());
}

// A read that fails ends the input for good, and is told apart from an end.
TEST(InputReaderTest, FailedReadEndsTheInputForGood) {
  const int folder = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);  // cppcheck-suppress resourceLeak
  const auto in = readerOf(folder);
  EXPECT_FALSE(in->fill());
  EXPECT_TRUE(in->failed());
  EXPECT_FALSE(in->fill());
  char line[100];
  EXPECT_EQ(Line::kEnd, in->readLine(line, sizeof line).kind);
  close(folder);

  const int empty = partsToRead({});
  const auto ended = readerOf(empty);
  EXPECT_FALSE(ended->fill());
  EXPECT_FALSE(ended->failed());
  close(empty);
}

}  // namespace

// Whole-program tests: the built executable runs in a temporary folder with
// given console input; the whole output, the exit status and the files left
// behind are compared.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "folder_test.h"
#include "program_texts.h"
#include "run_program.h"
#include "test_files.h"
#include "tracing.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> copies(const std::string& score, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), score);
}

std::string echoes(const std::vector<std::string>& scores) {
  std::string all;
  for (const std::string& s : scores) all += "Echo of score read from file " + s + "\n";
  return all;
}

std::string prompts(int times) { return repeat(kPrompt, times); }

struct Case {
  std::string name;
  Files before;  // files in the folder before the run
  std::string input;
  std::string out;
  int status;
  Files after;  // every file in the folder after the run
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kLongA(99, 'a');
const std::string kLongB(99, 'b');

std::string zeros(std::size_t n) { return std::string(n, '0'); }

// A long number text and the average it gives alone: past 2^53 the average
// line shows every digit of the value read, so it shows the rounding.
struct LongNumber {
  const char* name;
  std::string text;
  std::string averaged;
};

const std::string kTwo53Listed = "9.0072e+15";

std::vector<LongNumber> longNumbers() {
  return {
      {"HalfwayRoundsToEven", "9007199254740993." + zeros(2000), "9007199254740992.0"},
      {"DroppedDigitMidway", "9007199254740993." + zeros(1000) + "1" + zeros(1000),
       "9007199254740994.0"},
      {"FirstDroppedDigit", "9007199254740993" + zeros(784) + "1" + zeros(3000) + "e-3785",
       "9007199254740994.0"},
      {"LeadingZerosAcrossBlocks", zeros(5000) + "9007199254740993.5", "9007199254740994.0"},
      {"ShiftAgainstMillionExponent",
       "0." + zeros(1100000) + "9007199254740993" + zeros(10) + "1e1100016", "9007199254740994.0"},
  };
}

// A long number read from a score file, and typed at the console.
Case readFromFile(const LongNumber& n) {
  const Files file = {{"n.txt", n.text + "\n"}};
  return {std::string(n.name) + "FromFile",
          file,
          "f\nn.txt\nn\n",
          kSource + kReadName + echoes({kTwo53Listed}) + listing({kTwo53Listed}) +
              average(n.averaged) + kSave + kNotSaved,
          0,
          file};
}

Case typedAtConsole(const LongNumber& n) {
  return {std::string(n.name) + "AtConsole",
          {},
          "i\n" + n.text + "\n-1\nn\n",
          kSource + prompts(2) + listing({kTwo53Listed}) + average(n.averaged) + kSave + kNotSaved,
          0,
          {}};
}

void addLongNumbers(std::vector<Case>* cases) {
  for (const LongNumber& n : longNumbers()) {
    cases->push_back(readFromFile(n));
    cases->push_back(typedAtConsole(n));
  }
}

std::vector<Case> makeCases() {
  const Files layout = {{"scores.txt", "90 85.5\n\n70\t60\n"}};
  const Files hundred = {{"s.txt", repeat("1\n", 100)}};
  const std::string savedFive = kSource + prompts(2) + listing({"5"}) + average("5.0");
  std::vector<Case> cases = {
      // typical runs
      {"FileSourceSaved",
       layout,
       "f\nscores.txt\ny\nsaved.txt\n",
       kSource + kReadName + echoes({"90", "85.5", "70", "60"}) +
           listing({"90", "85.5", "70", "60"}) + average("76.4") + kSave + kSaveName,
       0,
       {{"scores.txt", "90 85.5\n\n70\t60\n"}, {"saved.txt", "90\n85.5\n70\n60\n"}}},
      {"KeyboardNotSaved",
       {},
       "i\n70\n85\n92\n-1\nn\n",
       kSource + prompts(4) + listing({"70", "85", "92"}) + average("82.3") + kSave + kNotSaved,
       0,
       {}},
      {"KeyboardWholeAverage",
       {},
       "i\n80\n90\n-1\ny\nout.txt\n",
       kSource + prompts(3) + listing({"80", "90"}) + average("85.0") + kSave + kSaveName,
       0,
       {{"out.txt", "80\n90\n"}}},
      {"SaveKeepsSixDigits",
       {{"out.txt", "1\n2\n3\n4\n5\n6\n"}},
       "i\n90\n85.5\n82.3456789\n-1\ny\nout.txt\n",
       kSource + prompts(4) + listing({"90", "85.5", "82.3457"}) + average("85.9") + kSave +
           kSaveName,
       0,
       {{"out.txt", "90\n85.5\n82.3457\n"}}},

      // invalid answers
      {"SourceAnswerExact",
       {},
       "F\nI\nfile\n f\nf \n\ni\n-1\n",
       kSource + repeat(kSourceInvalid + kSource, 6) + prompts(1) + listing({}) + kEmpty,
       1,
       {}},
      {"SaveAnswerExact",
       {},
       "i\n5\n-1\nY\nN\nyes\n\nn\n",
       savedFive + repeat(kSave + kSaveInvalid, 4) + kSave + kNotSaved,
       0,
       {}},

      // empty table
      {"NegativeFirst", {}, "i\n-3\n", kSource + prompts(1) + listing({}) + kEmpty, 1, {}},
      {"EmptyFile",
       {{"e.txt", ""}},
       "f\ne.txt\n",
       kSource + kReadName + listing({}) + kEmpty,
       1,
       {{"e.txt", ""}}},
      {"MissingFile",
       {},
       "f\nnone.txt\n",
       kSource + kReadName + "Error opening file <none.txt> for reading!" + listing({}) + kEmpty,
       1,
       {}},
      {"EmptyScoreFileName",
       {},
       "f\n\n",
       kSource + kReadName + "Error opening file <> for reading!" + listing({}) + kEmpty,
       1,
       {}},
      {"FolderAsScoreFile",
       {},
       "f\nfolder\n",
       kSource + kReadName + "Error opening file <folder> for reading!" + listing({}) + kEmpty,
       1,
       {}},

      // score file contents
      {"FileStopsAtText",
       {{"s.txt", "90\nabc\n70\n"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"90"}) + listing({"90"}) + average("90.0") + kSave + kNotSaved,
       0,
       {{"s.txt", "90\nabc\n70\n"}}},
      {"FileNegativeCrlf",
       {{"s.txt", "-5\r\n15\r\n"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"-5", "15"}) + listing({"-5", "15"}) + average("5.0") + kSave +
           kNotSaved,
       0,
       {{"s.txt", "-5\r\n15\r\n"}}},
      {"FileNumberForms",
       {{"s.txt", ".5 5. 12abc"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"0.5", "5", "12"}) + listing({"0.5", "5", "12"}) +
           average("5.8") + kSave + kNotSaved,
       0,
       {{"s.txt", ".5 5. 12abc"}}},
      {"FileExponentNeedsDigit",
       {{"s.txt", "85e 70"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"85"}) + listing({"85"}) + average("85.0") + kSave + kNotSaved,
       0,
       {{"s.txt", "85e 70"}}},
      {"FileExponentSignNeedsDigit",
       {{"s.txt", "85e+ 70"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"85"}) + listing({"85"}) + average("85.0") + kSave + kNotSaved,
       0,
       {{"s.txt", "85e+ 70"}}},
      {"FileHighBytesAreText",
       {{"s.txt", "90 \xa0\xff 70"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"90"}) + listing({"90"}) + average("90.0") + kSave + kNotSaved,
       0,
       {{"s.txt", "90 \xa0\xff 70"}}},
      {"FileHexIsZero",
       {{"s.txt", "0x1A 7"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"0"}) + listing({"0"}) + average("0.0") + kSave + kNotSaved,
       0,
       {{"s.txt", "0x1A 7"}}},
      {"FileInfIsText",
       {{"s.txt", "inf 7"}},
       "f\ns.txt\n",
       kSource + kReadName + listing({}) + kEmpty,
       1,
       {{"s.txt", "inf 7"}}},
      {"FileMagnitudes",
       {{"s.txt", "1e-400 1e-310 1e999 2"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes({"0", "1e-310"}) + listing({"0", "1e-310"}) + average("0.0") +
           kSave + kNotSaved,
       0,
       {{"s.txt", "1e-400 1e-310 1e999 2"}}},

      // console entry
      {"ConsoleNumberForms",
       {},
       "i\n.5\n5.\n85e\n85e+\n0x1A\n12abc\n-0\n-0.001\nn\n",
       kSource + prompts(8) + listing({"0.5", "5", "85", "85", "0", "12", "-0"}) + average("26.8") +
           kSave + kNotSaved,
       0,
       {}},
      {"ConsoleRejectsNonNumbers",
       {},
       "i\ninf\nnan\n+\n-\n.\nabc\n1e999\n-1e999\n7\n-1\nn\n",
       kSource + repeat(kPrompt + kInvalidScore, 8) + prompts(2) + listing({"7"}) + average("7.0") +
           kSave + kNotSaved,
       0,
       {}},
      {"ConsoleHighBytesAreText",
       {},
       "i\n\xff\n7\xff\xfe\n\x80"
       "5\n\xa0"
       "6\n-1\nn\n",
       kSource + kPrompt + kInvalidScore + prompts(2) + repeat(kInvalidScore + kPrompt, 2) +
           listing({"7"}) + average("7.0") + kSave + kNotSaved,
       0,
       {}},
      {"ConsoleLongInvalidLine",
       {},
       "i\nabc" + std::string(5000, 'x') + "\n5\n-1\nn\n",
       kSource + kPrompt + kInvalidScore + prompts(2) + listing({"5"}) + average("5.0") + kSave +
           kNotSaved,
       0,
       {}},
      {"ConsoleTinyNumbers",
       {},
       "i\n1e-400\n1e-310\n-1\nn\n",
       kSource + prompts(3) + listing({"0", "1e-310"}) + average("0.0") + kSave + kNotSaved,
       0,
       {}},
      {"ConsoleFirstNumberOfLine",
       {},
       "i\n90 85\n\n\n  70\n-1\nn\n",
       kSource + prompts(3) + listing({"90", "70"}) + average("80.0") + kSave + kNotSaved,
       0,
       {}},
      {"ConsoleDiscardsAtMost100",
       {},
       "i\n5" + std::string(100, 'x') + "7\n5e+" + std::string(98, 'x') + "7\n-1\nn\n",
       kSource + prompts(5) + listing({"5", "7", "5", "7"}) + average("6.0") + kSave + kNotSaved,
       0,
       {}},

      // a full table
      {"ConsoleFullTable",
       {},
       "i\n" + repeat("1\n", 99) + "1 2 3\nn\n",
       kSource + prompts(100) + kFull + listing(copies("1", 100)) + average("1.0") + kSave +
           kNotSaved,
       0,
       {}},
      {"FileOfExactly100", hundred, "f\ns.txt\nn\n",
       kSource + kReadName + echoes(copies("1", 100)) + listing(copies("1", 100)) + average("1.0") +
           kSave + kNotSaved,
       0, hundred},
      {"FileOf100ThenNonNumber",
       {{"s.txt", repeat("1\n", 100) + "1e999\n"}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes(copies("1", 100)) + listing(copies("1", 100)) + average("1.0") +
           kSave + kNotSaved,
       0,
       {{"s.txt", repeat("1\n", 100) + "1e999\n"}}},
      {"FileOfMillion",
       {{"s.txt", repeat("1 ", 1000000)}},
       "f\ns.txt\nn\n",
       kSource + kReadName + echoes(copies("1", 100)) + kFull + listing(copies("1", 100)) +
           average("1.0") + kSave + kNotSaved,
       0,
       {{"s.txt", repeat("1 ", 1000000)}}},

      // failed saves
      {"SaveIntoMissingFolder",
       {},
       "i\n5\n-1\ny\nnofolder/out.txt\ny\nout.txt\n",
       savedFive + kSave + kSaveName + "Error opening file <nofolder/out.txt> for writing!\n" +
           kSave + kSaveName,
       0,
       {{"out.txt", "5\n"}}},
      {"SaveToFolder",
       {},
       "i\n5\n-1\ny\nfolder\nn\n",
       savedFive + kSave + kSaveName + "Error opening file <folder> for writing!\n" + kSave +
           kNotSaved,
       0,
       {}},

      // end of input
      {"NoInput", {}, "", kSource + "\n", 1, {}},
      {"EndAtReadName", {}, "f\n", kSource + kReadName + "\n", 1, {}},
      {"EndDuringEntry",
       {},
       "i\n70\n80",
       kSource + prompts(3) + "\n" + listing({"70", "80"}) + average("75.0") + kSave + "\n",
       1,
       {}},
      {"EndAtSaveName", {}, "i\n5\n-1\ny\n", savedFive + kSave + kSaveName + "\n", 1, {}},
      {"LastLineUnended", {}, "i\n5\n-1\nn", savedFive + kSave + kNotSaved, 0, {}},

      // long lines and NUL bytes
      {"LongAnswers",
       {},
       std::string(99, 'i') + "\n" + std::string(100, 'f') + "\n" + std::string(10000, 'i') +
           "\ni\n-1\n",
       kSource + repeat(kSourceInvalid + kSource, 3) + prompts(1) + listing({}) + kEmpty,
       1,
       {}},
      {"LongReadName",
       {{kLongA, "42\n"}},
       "f\n" + kLongA + "a\n" + kLongA + "\nn\n",
       kSource + kReadName + kTooLong + kReadName + echoes({"42"}) + listing({"42"}) +
           average("42.0") + kSave + kNotSaved,
       0,
       {{kLongA, "42\n"}}},
      {"LongSaveName",
       {},
       "i\n5\n-1\ny\n" + std::string(10000, 'b') + "\n" + kLongB + "\n",
       savedFive + kSave + kSaveName + kTooLong + kSaveName,
       0,
       {{kLongB, "5\n"}}},
      {"NulInAnswer",
       {},
       "f\0\n\0\ni\n-1\n"s,
       kSource + repeat(kSourceInvalid + kSource, 2) + prompts(1) + listing({}) + kEmpty,
       1,
       {}},
      {"NulInReadName",
       {{"s.txt", "42\n"}},
       "f\ns.txt\0.txt\n"s,
       kSource + kReadName + "Error opening file <s.txt\0.txt> for reading!"s + listing({}) +
           kEmpty,
       1,
       {{"s.txt", "42\n"}}},
      {"NulEndsReadName",
       {{"s.txt", "42\n"}},
       "f\ns.txt\0\n"s,
       kSource + kReadName + "Error opening file <s.txt\0> for reading!"s + listing({}) + kEmpty,
       1,
       {{"s.txt", "42\n"}}},
      {"NulInSaveName",
       {},
       "i\n5\n-1\ny\nout.txt\0x\nn\n"s,
       savedFive + kSave + kSaveName + "Error opening file <out.txt\0x> for writing!\n"s + kSave +
           kNotSaved,
       0,
       {}},
  };
  addLongNumbers(&cases);
  return cases;
}

using DialogueFolderTest = FolderTest;

// Each case runs in a fresh folder that holds an empty folder named "folder".
class DialogueTest : public FolderTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    std::filesystem::create_directory(dir_ + "/folder");
  }
};

TEST_P(DialogueTest, WholeRun) {
  const Case& c = GetParam();
  for (const auto& [name, content] : c.before)
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;

  const RunResult r = runProgram(programUnderTest(), dir_, c.input);

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ("", r.err);
  Files after = c.after;
  after["folder/"] = "";
  EXPECT_EQ(after, listFolder(dir_));
}

INSTANTIATE_TEST_SUITE_P(Runs, DialogueTest, ::testing::ValuesIn(makeCases()),
                         [](const auto& info) { return info.param.name; });

// A save to a device that fails every write, a full device of the test's
// own, is told, and the save question comes again.
TEST_F(DialogueFolderTest, SaveToFullDevice) {
  if (!makeDeviceNode(dir_ + "/full", kMemoryDevices, kFullDevice))
    GTEST_SKIP() << "needs root, to make a device node of its own";
  const RunResult r = runProgram(programUnderTest(), dir_, "i\n5\n-1\ny\nfull\nn\n");
  EXPECT_EQ(kSource + kPrompt + kPrompt + listing({"5"}) + average("5.0") + kSave + kSaveName +
                "Error writing file <full>!\n" + kSave + kNotSaved,
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"full", kDeviceMark}}), listFolder(dir_));
}

// Output that cannot be written is a failed run, not a success.
TEST_F(DialogueFolderTest, UnwritableOutputFails) {
  if (!makeDeviceNode(dir_ + "/full", kMemoryDevices, kFullDevice))
    GTEST_SKIP() << "needs root, to make a device node of its own";
  const RunResult r = runProgram(programUnderTest(), dir_, "i\n5\n-1\nn\n", 10000, dir_ + "/full");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
}

// A console that cannot be read (standard input a folder, or a read that
// fails midway) ends the run as the end of input does.
TEST_F(DialogueFolderTest, ConsoleReadErrorEndsAsTheEndOfInput) {
  const auto readFolder = [] {
    const int fd = open(".", O_RDONLY | O_DIRECTORY);
    dup2(fd, 0);
    close(fd);
  };
  const RunResult folder = runProgram(programUnderTest(), dir_, "", 10000, "", readFolder);
  ASSERT_FALSE(folder.timedOut);
  EXPECT_EQ(kSource + "\n", folder.out);
  EXPECT_EQ(1, folder.status);

  // The second read of the console fails, amid blank lines; the input
  // after it could be read, but a console that failed once is not trusted.
  const std::string input = dir_ + "/in.txt";
  std::ofstream(input) << "i\n70\n" << std::string(std::size_t{1} << 20, '\n') << "80\n-1\nn\n";
  const std::vector<std::string> failingRead = underStrace(
      programUnderTest(), {"-P", input, "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"});
  if (failingRead.empty()) GTEST_SKIP() << whyNoTracing();
  const auto readInput = [&input] {
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
  };
  const RunResult midway = runCommand(failingRead, dir_, "", 10000, "", readInput);
  ASSERT_FALSE(midway.timedOut);
  EXPECT_EQ(kSource + prompts(2) + "\n" + listing({"70"}) + average("70.0") + kSave + "\n",
            midway.out);
  EXPECT_EQ(1, midway.status);

  // A read that a signal interrupts is no error: it is made again, at any
  // of the console's ten reads.
  const std::string whole =
      kSource + prompts(3) + listing({"70", "80"}) + average("75.0") + kSave + kNotSaved;
  for (int read = 1; read <= 10; ++read) {
    SCOPED_TRACE("read " + std::to_string(read));
    const RunResult interrupted = runCommand(
        underStrace(programUnderTest(), {"-P", input, "-e", "trace=read", "-e",
                                         "inject=read:error=EINTR:when=" + std::to_string(read)}),
        dir_, "", 10000, "", readInput);
    EXPECT_EQ(whole, interrupted.out);
    EXPECT_EQ(0, interrupted.status);
  }
}

// A score file whose read fails midway is not taken for a shorter file: the
// reading error follows the echoes printed so far, and with no scores held
// the run ends at the average.
// Standard input that another program left non-blocking: a read that
// finds nothing yet waits for input, as on any console, and the run goes on
// as typed, answer by answer. While it waits it sleeps, as the kernel
// tells of it each time it is looked at, rather than spin.
TEST_F(DialogueFolderTest, NonBlockingInputWaitsForInput) {
  Session session;
  const auto nonBlocking = [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); };
  ASSERT_TRUE(startCommand({programUnderTest()}, dir_, &session, nonBlocking));
  ASSERT_TRUE(waitForOutput(&session, kSource, 5000));
  // The process's state: R running, S sleeping, and so on.
  const auto state = [&session] {
    const std::string stat = readFile("/proc/" + std::to_string(session.pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
  };
  // Each answer, and what it brings before the input closes: what the
  // program reads as it comes, it answers at once.
  const std::pair<std::string, std::string> steps[] = {
      {"i\n", kSource + kPrompt},
      {"7", kSource + kPrompt},
      {"0\n", kSource + prompts(2)},
      {"-1\n", kSource + prompts(2) + listing({"70"}) + average("70.0") + kSave},
      {"n\n", ""}};
  for (const auto& [answer, brings] : steps) {
    // On a busy machine it may be runnable a while before it gets to its
    // wait; a spinning wait never sleeps at all, a sleeping one stays so.
    bool asleep = false;
    for (int i = 0; i < 2000 && !asleep; ++i) {
      asleep = state() == 'S';
      if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string states;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      states += state();
    }
    EXPECT_TRUE(asleep) << "never asleep waiting before " << answer;
    EXPECT_EQ(std::string(10, 'S'), states) << "waiting before " << answer;
    ASSERT_TRUE(sendInput(&session, answer));
    if (!brings.empty()) {
      EXPECT_TRUE(waitForOutput(&session, brings, 5000)) << "stalled after " << answer;
    }
  }
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(kSource + prompts(2) + listing({"70"}) + average("70.0") + kSave + kNotSaved,
            session.seen);
}

// With the console left non-blocking, a signal that interrupts the wait
// for input (strace makes the wait fail so) is only an interruption: the
// program waits again and the dialogue goes on.
TEST_F(DialogueFolderTest, NonBlockingWaitInterrupted) {
  const std::vector<std::string> traced =
      underStrace(programUnderTest(), {"-e", "trace=poll", "-e", "inject=poll:error=EINTR:when=1"});
  if (traced.empty()) GTEST_SKIP() << whyNoTracing();
  Session session;
  const auto nonBlocking = [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); };
  ASSERT_TRUE(startCommand(traced, dir_, &session, nonBlocking));
  ASSERT_TRUE(waitForOutput(&session, kSource, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sendInput(&session, "i\n70\n-1\nn\n"));
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(kSource + prompts(2) + listing({"70"}) + average("70.0") + kSave + kNotSaved,
            session.seen);
}

// A read error at each read of a file of four reads (the program reads 128
// KiB at a time): the scores read whole before it are echoed, then the
// error. A number that the failed read cut short is not taken: "12" whose
// "1" ends the first read is no score 1. An interrupted read is made again.
TEST_F(DialogueFolderTest, ScoreFileReadErrorAtEveryRead) {
  const std::size_t window = std::size_t{128} << 10;
  std::string text = "11\n";
  text.resize(window - 1, ' ');
  text += "12\n20\n";  // "1" ends the first read, "2" begins the second
  text.resize(2 * window - 1, ' ');
  text += "13\n30\n";
  text.resize(3 * window, ' ');  // the third read ends between numbers
  text += "  40\n";
  std::ofstream(dir_ + "/s.txt") << text;
  const std::vector<std::vector<std::string>> readWhole = {{},
                                                           {"11"},
                                                           {"11", "12", "20"},
                                                           {"11", "12", "20", "13", "30"},
                                                           {"11", "12", "20", "13", "30", "40"}};
  const std::vector<std::string>& all = readWhole.back();
  const std::string readAll =
      kSource + kReadName + echoes(all) + listing(all) + average("21.0") + kSave + kNotSaved;
  const std::string failure = "Error reading file <s.txt>!\n" + listing({}) + kEmpty;
  if (underStrace(programUnderTest(), {}).empty()) GTEST_SKIP() << whyNoTracing();
  for (std::size_t read = 1; read <= readWhole.size(); ++read) {
    SCOPED_TRACE("read " + std::to_string(read));
    const std::string when = ":when=" + std::to_string(read);
    const RunResult failed =
        runCommand(underStrace(programUnderTest(), {"-P", dir_ + "/s.txt", "-e", "trace=read", "-e",
                                                    "inject=read:error=EIO" + when}),
                   dir_, "f\ns.txt\n");
    std::string expected = kSource + kReadName;
    expected += echoes(readWhole[read - 1]);
    expected += failure;
    EXPECT_EQ(expected, failed.out);
    EXPECT_EQ(1, failed.status);
    const RunResult interrupted =
        runCommand(underStrace(programUnderTest(), {"-P", dir_ + "/s.txt", "-e", "trace=read", "-e",
                                                    "inject=read:error=EINTR" + when}),
                   dir_, "f\ns.txt\nn\n");
    EXPECT_EQ(readAll, interrupted.out);
    EXPECT_EQ(0, interrupted.status);
  }
}

TEST_F(DialogueFolderTest, ScoreFileReadErrorMidway) {
  // The second read fails, amid the blanks that the first one leaves.
  std::ofstream(dir_ + "/s.txt") << "11\n" << std::string(std::size_t{1} << 20, ' ') << "7\n";
  const std::vector<std::string> failingRead = underStrace(
      programUnderTest(),
      {"-P", dir_ + "/s.txt", "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"});
  if (failingRead.empty()) GTEST_SKIP() << whyNoTracing();
  const RunResult r = runCommand(failingRead, dir_, "f\ns.txt\n");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(
      kSource + kReadName + echoes({"11"}) + "Error reading file <s.txt>!\n" + listing({}) + kEmpty,
      r.out);
  EXPECT_EQ(1, r.status);
}

// A read-only file is saved over only where the user may write it anyway
// (root may); either way the outcome is told truthfully.
TEST_F(DialogueFolderTest, ReadOnlySaveTarget) {
  const std::string path = dir_ + "/locked.txt";
  std::ofstream(path) << "old\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);

  const RunResult r = runProgram(programUnderTest(), dir_, "i\n5\n-1\ny\nlocked.txt\nn\n");

  // Root may write any file, as the kernel lets it; its owner may not.
  const std::string start =
      kSource + prompts(2) + listing({"5"}) + average("5.0") + kSave + kSaveName;
  if (kRoot) {
    EXPECT_EQ(start, r.out);
    EXPECT_EQ("5\n", readFile(path));
  } else {
    EXPECT_EQ(start + "Error opening file <locked.txt> for writing!\n" + kSave + kNotSaved, r.out);
    EXPECT_EQ("old\n", readFile(path));
  }
  EXPECT_EQ(0, r.status);
}

// AddressSanitizer reserves far more address space than any limit below.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Memory does not grow with the length of a number: under an address-space
// limit far below its size, a number of 64 MiB of digits is read at the
// console and in a score file.
TEST_F(DialogueFolderTest, LongNumberInConstantMemory) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need more address space than the limit";
  const std::string number = std::string(std::size_t{64} << 20, '0') + "7";
  std::ofstream(dir_ + "/long.txt") << number << "\n8\n";
  const auto limitMemory = [] {
    const rlimit limit = {16 << 20, 16 << 20};
    setrlimit(RLIMIT_AS, &limit);
  };

  const RunResult console = runProgram(programUnderTest(), dir_, "i\n70\n" + number + "\n-1\nn\n",
                                       60000, "", limitMemory);
  EXPECT_EQ(kSource + prompts(3) + listing({"70", "7"}) + average("38.5") + kSave + kNotSaved,
            console.out);
  EXPECT_EQ(0, console.status);
  EXPECT_EQ("", console.err);

  const RunResult file =
      runProgram(programUnderTest(), dir_, "f\nlong.txt\nn\n", 60000, "", limitMemory);
  EXPECT_EQ(kSource + kReadName + echoes({"7", "8"}) + listing({"7", "8"}) + average("7.5") +
                kSave + kNotSaved,
            file.out);
  EXPECT_EQ(0, file.status);
  EXPECT_EQ("", file.err);
}

// The console's read and the score file's opening and reading, each
// interrupted by a signal twice in a row, are made again each time: the
// run is as it is without the signal.
TEST_F(DialogueFolderTest, ReadsInterruptedTwiceInARow) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  std::ofstream(dir_ + "/s.txt") << "70 80\n";
  const std::string input = "f\ns.txt\nn\n";
  const std::string logs = makeTempDir();
  const RunResult plain =
      runCommand(underStrace(programUnderTest(), {"-s", "100"}, logs + "/plain"), dir_, input);
  const std::vector<Call> atSource = callsAfterOutput(logs + "/plain", "(f or i)?: ");
  const std::vector<Call> atName = callsAfterOutput(logs + "/plain", "containing the scores: ");
  removeTree(logs);
  const auto first = [](const std::vector<Call>& calls, const std::string& start) {
    const auto call = std::find_if(calls.begin(), calls.end(),
                                   [&start](const Call& c) { return c.line.rfind(start, 0) == 0; });
    return call != calls.end() ? *call : Call{};
  };
  const Call opening = first(atName, "openat(AT_FDCWD, \"s.txt\"");
  ASSERT_FALSE(opening.name.empty()) << "the score file's opening not found in the trace";
  // The score file's first read, on the descriptor its opening returned.
  const std::string fd = opening.line.substr(opening.line.rfind("= ") + 2);
  const Call reads[] = {first(atSource, "read(0, "), opening, first(atName, "read(" + fd + ", ")};
  for (const Call& call : reads) {
    ASSERT_FALSE(call.name.empty()) << "a read not found in the trace";
    SCOPED_TRACE(call.line);
    const RunResult r = runCommand(
        underStrace(programUnderTest(),
                    {"-e", "inject=" + call.name + ":error=EINTR:when=" + std::to_string(call.nth) +
                               ".." + std::to_string(call.nth + 1)}),
        dir_, input);
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(0, r.status);
  }
  EXPECT_EQ(kSource + kReadName + echoes({"70", "80"}) + listing({"70", "80"}) + average("75.0") +
                kSave + kNotSaved,
            plain.out);
}

// A score file that is a FIFO is read once its writer comes: the program
// waits in the opening, as the kernel has it wait, for the writer, and
// reads what it writes; it does not take the FIFO for an empty file.
TEST_F(DialogueFolderTest, ScoreFileThatIsAFifo) {
  ASSERT_EQ(0, mkfifo((dir_ + "/scores.fifo").c_str(), 0600));
  Session session;
  ASSERT_TRUE(startSession(programUnderTest(), dir_, &session));
  ASSERT_TRUE(sendInput(&session, "f\nscores.fifo\nn\n"));
  ASSERT_TRUE(waitForOutput(&session, kSource + kReadName, 5000));
  // The program waits in the opening (openat, call 257) before the writer
  // comes, as /proc tells.
  const std::string calls = "/proc/" + std::to_string(session.pid) + "/syscall";
  bool opening = false;
  for (int i = 0; i < 5000 && !opening; ++i) {
    opening = readFile(calls).rfind("257 ", 0) == 0;
    if (!opening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(opening) << "not waiting in the opening: " << readFile(calls);
  const int writer = open((dir_ + "/scores.fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);  // cppcheck-suppress resourceLeak
  EXPECT_EQ(6, ::write(writer, "70 80\n", 6));
  close(writer);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(kSource + kReadName + echoes({"70", "80"}) + listing({"70", "80"}) + average("75.0") +
                kSave + kNotSaved,
            session.seen);
}

// No route of the program needs more than a small stack: under a stack
// limit of half an input window, scores are read from a score file and
// typed at the console, and saved.
TEST_F(DialogueFolderTest, SmallStack) {
  std::ofstream(dir_ + "/s.txt") << "70 80\n";
  const auto limitStack = [] {
    const rlimit limit = {64 << 10, 64 << 10};
    setrlimit(RLIMIT_STACK, &limit);
  };
  const RunResult file =
      runProgram(programUnderTest(), dir_, "f\ns.txt\ny\nfile.txt\n", 10000, "", limitStack);
  EXPECT_EQ(kSource + kReadName + echoes({"70", "80"}) + listing({"70", "80"}) + average("75.0") +
                kSave + kSaveName,
            file.out);
  EXPECT_EQ(0, file.status);
  const RunResult typed =
      runProgram(programUnderTest(), dir_, "i\n70\n-1\ny\ntyped.txt\n", 10000, "", limitStack);
  EXPECT_EQ(kSource + prompts(2) + listing({"70"}) + average("70.0") + kSave + kSaveName,
            typed.out);
  EXPECT_EQ(0, typed.status);
  EXPECT_EQ((Files{{"file.txt", "70\n80\n"}, {"s.txt", "70 80\n"}, {"typed.txt", "70\n"}}),
            listFolder(dir_));
}

// Each prompt must reach the console while the program waits for the answer
// to it; the answer is sent only once the prompt has arrived.
TEST_F(DialogueFolderTest, PromptsShowBeforeEachRead) {
  std::ofstream(dir_ + "/s.txt") << "90 80\n";
  struct Step {
    std::string send;
    std::string wait;
  };
  const std::vector<std::vector<Step>> runs = {
      {{"", kSource},
       {"x\n", kSourceInvalid + kSource},
       {"f\n", kReadName},
       {"s.txt\n", average("85.0") + kSave},
       {"q\n", kSaveInvalid + kSave},
       {"y\n", kSaveName},
       {"nofolder/x.txt\n", kSave},
       {"y\n", kSaveName}},
      {{"", kSource},
       {"i\n", kPrompt},
       {"70\n", kPrompt},
       {"abc\n", kInvalidScore + kPrompt},
       {"-1\n", kSave},
       {"y\n", kSaveName}},
  };
  for (const std::vector<Step>& steps : runs) {
    Session session;
    ASSERT_TRUE(startSession(programUnderTest(), dir_, &session));
    for (const Step& step : steps) {
      ASSERT_TRUE(sendInput(&session, step.send));
      ASSERT_TRUE(waitForOutput(&session, step.wait, 5000))
          << "after sending \"" << step.send << "\" the output was:\n"
          << session.seen;
    }
    ASSERT_TRUE(sendInput(&session, "out.txt\n"));
    EXPECT_EQ(0, finishSession(&session, 5000));
  }
  EXPECT_EQ("70\n", readFile(dir_ + "/out.txt"));
}

}  // namespace

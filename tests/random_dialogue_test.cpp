// Random dialogues: console input from a seeded generator, mixing valid and
// invalid answers, edge numbers, junk bytes, long lines and input cut off
// anywhere, run through the real program. Whatever the input, the run ends
// by itself, exits 0 or 1, writes nothing to standard error, writes no file
// the input did not name, and lists as many scores as its count line says.
//
// The seed is printed; SCORES_SEED=N reruns the same dialogues.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_files.h"

namespace {

constexpr int kRuns = 300;
constexpr std::size_t kMaxOutput = 1 << 20;
const std::string kScoreFile = "s.txt";

const std::vector<std::string> kAnswers = {"f", "i", "y", "n", "F", "yes", "", " f", "n "};
const std::vector<std::string> kNames = {"s.txt", "out.txt",       "folder",     "nofolder/x.txt",
                                         "full",  "folder/in.txt", "missing.txt"};
const std::vector<std::string> kNumbers = {"0",
                                           "-0",
                                           "-1",
                                           "90",
                                           "85.5",
                                           "82.3456789",
                                           "1e999",
                                           "-1e999",
                                           "1e-400",
                                           "1e-310",
                                           std::string(400, '9'),
                                           ".5",
                                           "5.",
                                           "85e",
                                           "85e+",
                                           "0x1A",
                                           "inf",
                                           "nan",
                                           "+",
                                           "-",
                                           ".",
                                           "12abc",
                                           "90 85",
                                           "1.7976931348623157e308",
                                           "-0.001"};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  const std::string& pick(const std::vector<std::string>& list) {
    return list[static_cast<std::size_t>(below(static_cast<int>(list.size())))];
  }

  std::string junk() {
    static const int kLengths[] = {0, 1, 99, 100, 101, 10000};
    std::string text(static_cast<std::size_t>(kLengths[below(6)]), ' ');
    for (char& c : text) {
      c = static_cast<char>(below(256));
      if (c == '\n' && below(4) != 0) c = 'x';
    }
    return text;
  }

  std::string line() {
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
        return pick(kAnswers);
      case 3:
      case 4:
        return pick(kNames);
      case 5:
      case 6:
      case 7:
        return pick(kNumbers);
      case 8:
        return junk();
      default: {
        std::string many;  // enough scores to fill the table
        const int count = 90 + below(30);
        for (int i = 0; i < count; ++i) many += pick(kNumbers) + (below(2) ? "\n" : "\r\n");
        return many + "-1";
      }
    }
  }

  // A dialogue's shape, a source answer, its scores or file name, a save
  // answer and a name, with random lines in between and in place of any step.
  std::string input() {
    std::vector<std::string> lines;
    const auto step = [&](const std::string& text) {
      lines.push_back(below(6) == 0 ? line() : text);
    };
    const auto noise = [&](int most) {
      for (int i = below(most + 1); i > 0; --i) lines.push_back(line());
    };
    noise(2);
    const bool fromFile = below(2) == 0;
    step(fromFile ? "f" : "i");
    if (fromFile) {
      step(below(3) != 0 ? kScoreFile : pick(kNames));
    } else {
      for (int i = below(15); i > 0; --i) step(pick(kNumbers));
      step("-1");
    }
    noise(2);
    step("y");
    step(pick(kNames));
    noise(4);

    std::string text;
    for (const std::string& l : lines) text += l + (below(8) == 0 ? "\r\n" : "\n");
    if (below(4) == 0)
      text.resize(static_cast<std::size_t>(below(static_cast<int>(text.size()) + 1)));
    return text;
  }

  std::string scoreFile() {
    std::string text;
    const int count = below(4) == 0 ? 100 + below(10) : below(12);
    for (int i = 0; i < count; ++i) text += pick(kNumbers) + (below(3) ? "\n" : " ");
    if (below(3) == 0) text += junk();
    return text;
  }

 private:
  std::mt19937 random_;
};

std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.insert(line);
  return lines;
}

// A finite number written in decimal digits, a point, an exponent and signs
// only, as the listing and the average line print them.
bool isPrintedNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.e+-") != std::string::npos) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(value);
}

// "The average score is " and a number with exactly one digit after the point.
bool isAverageLine(const std::string& line) {
  static const std::string kAverage = "The average score is ";
  if (line.compare(0, kAverage.size(), kAverage) != 0) return false;
  const std::string value = line.substr(kAverage.size());
  return isPrintedNumber(value) && value.find('e') == std::string::npos && value.size() >= 3 &&
         value[value.size() - 2] == '.';
}

// The count line, then that many score lines, then the average or the
// empty-table error; returns what is wrong, or "" when all agrees.
std::string checkListing(const std::string& out, int status) {
  static const std::string kCount = "There are ";
  const std::size_t at = out.find(kCount);
  if (at == std::string::npos) return "";  // the input ended before any source filled the table
  std::istringstream in(out.substr(at + kCount.size()));
  int count = -1;
  std::string rest;
  if (!(in >> count) || !std::getline(in, rest) || rest != " scores.  The scores are: ")
    return "malformed count line";
  if (count < 0 || count > 100) return "count out of range: " + std::to_string(count);
  std::string line;
  for (int i = 0; i < count; ++i)
    if (!std::getline(in, line) || !isPrintedNumber(line))
      return "score line " + std::to_string(i) + " is \"" + line + "\"";
  if (!std::getline(in, line)) return "nothing after the listing";
  if (count == 0) {
    if (line != "Error: To calculate the average, you must have one or more scores!" || status != 1)
      return "no empty-table error after an empty listing";
  } else if (!isAverageLine(line)) {
    return "the line after the listing is \"" + line + "\"";
  }
  return "";
}

unsigned chooseSeed() {
  if (const char* given = std::getenv("SCORES_SEED"))
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
}

TEST(RandomDialogueTest, AlwaysEndsSoundly) {
  const unsigned seed = chooseSeed();
  std::cout << "random dialogues with SCORES_SEED=" << seed << std::endl;
  Generator generate(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int runs = 0;
  int averaged = 0;
  for (int run = 0; run < kRuns && std::chrono::steady_clock::now() < deadline; ++run) {
    const std::string dir = makeTempDir();
    std::filesystem::create_directory(dir + "/folder");
    // A device that fails every write, where this user may make one.
    const bool fullDevice = makeDeviceNode(dir + "/full", kMemoryDevices, kFullDevice);
    const std::string scoreFile = generate.scoreFile();
    std::ofstream(std::filesystem::path(dir) / kScoreFile, std::ios::binary) << scoreFile;
    const std::string input = generate.input();

    const RunResult r = runProgram(programUnderTest(), dir, input, 5000);

    SCOPED_TRACE("SCORES_SEED=" + std::to_string(seed) + ", run " + std::to_string(run));
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
    EXPECT_EQ("", r.err);
    EXPECT_LT(r.out.size(), kMaxOutput);
    EXPECT_EQ("", checkListing(r.out, r.status));

    const std::set<std::string> named = linesOf(input);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_directory()) continue;
      const std::string name = std::filesystem::relative(entry.path(), dir).string();
      if (name == kScoreFile && readFile(entry.path().string()) == scoreFile) continue;
      if (name == "full" && fullDevice) {
        EXPECT_TRUE(entry.is_character_file()) << "the full device was replaced";
        continue;
      }
      EXPECT_EQ(1u, named.count(name)) << "a file nobody named: " << name;
    }
    removeTree(dir);
    if (HasFailure()) break;
    if (r.out.find("The average score is ") != std::string::npos) ++averaged;
    ++runs;
  }
  // The generator must reach the far end of the dialogue, not only its start.
  EXPECT_GT(averaged * 5, runs) << averaged << " of " << runs << " runs reached the average";
}

}  // namespace

// scores: gathers scores from a score file or the keyboard, lists them,
// prints their average and, on request, saves them to a file.

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "input_reader.h"
#include "score_io.h"
#include "score_summary.h"

namespace {

// A console line: at most kLineSize - 1 characters and the terminating
// null.
constexpr std::size_t kLineSize = 100;

// Reads one console line, once the prompt before it is shown.
LineRead readAnswer(InputReader* console, char buffer[]) {
  std::cout.flush();
  return console->readLine(buffer, kLineSize);
}

// Asks the question until the whole answer is one of the letters in answers
// and returns it; returns '\0' at the end of input.
char askQuestion(InputReader* console, const char* question, const char* notice,
                 const char* answers) {
  for (;;) {
    std::cout << question;
    char response[kLineSize];
    const LineRead line = readAnswer(console, response);
    if (line.kind == Line::kEnd) return '\0';
    if (line.kind == Line::kRead && line.length == 1 && response[0] != '\0' &&
        std::strchr(answers, response[0]) != nullptr)
      return response[0];
    std::cout << notice << '\n';
  }
}

// Asks for a file name until one fits in fileName, of kLineSize bytes;
// returns its length, or -1 at the end of input.
long askFileName(InputReader* console, const char* prompt, char fileName[]) {
  for (;;) {
    std::cout << prompt;
    const LineRead line = readAnswer(console, fileName);
    if (line.kind == Line::kEnd) return -1;
    if (line.kind == Line::kRead) return static_cast<long>(line.length);
    std::cout << "The file name is too long: at most " << kLineSize - 1 << " characters.\n";
  }
}

// ---- The source question and reading ----

// Fills the table from the source the user chooses and returns the count;
// -1 at end of input.
int fillTable(InputReader* console, double scores[]) {
  const char answer = askQuestion(console,
                                  "Would you like to read scores from a (f)ile or (i)nteractively "
                                  "(f or i)?: ",
                                  "Invalid response!  Please enter only f or i. ", "fi");
  if (answer == '\0') return -1;
  if (answer == 'i') return readScoresInteractively(console, scores);
  char fileName[kLineSize];
  const long length = askFileName(console, "Enter the file name containing the scores: ", fileName);
  if (length < 0) return -1;
  return readScoresFromFile(fileName, static_cast<std::size_t>(length), scores);
}

// ---- The save question and saving ----

// Asks the save question until the scores are saved or the answer is "n";
// false at end of input.
bool offerSave(InputReader* console, const double scores[], int numberOfScores) {
  for (;;) {
    const char answer =
        askQuestion(console, "\nWould you like to save the scores to a file (y or n)?: ",
                    "Invalid response!  Please enter only y or n. ", "yn");
    if (answer == '\0') return false;
    if (answer == 'n') {
      std::cout << "Scores not saved\n";
      return true;
    }
    char fileName[kLineSize];
    const long length =
        askFileName(console, "Enter the file name where you want the scores saved: ", fileName);
    if (length < 0) return false;
    if (saveScores(fileName, static_cast<std::size_t>(length), scores, numberOfScores)) return true;
  }
}

// The console closed while an answer was awaited: nothing more can be asked.
int endAtEndOfInput() {
  std::cout << '\n' << std::flush;
  return 1;
}

// The whole dialogue of a run on the console; its exit status.
int runDialogue(InputReader* console) {
  double scores[kMaxScores] = {};
  const int numberOfScores = fillTable(console, scores);
  if (numberOfScores < 0) return endAtEndOfInput();

  displayScores(scores, numberOfScores);
  const double average = calculateAverage(scores, numberOfScores);
  std::cout << "The average score is " << std::fixed << std::setprecision(1) << average << '\n';

  if (!offerSave(console, scores, numberOfScores)) return endAtEndOfInput();

  // Output that could not be written is a failed run.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main() {
  // The console is written through the standard stream alone, so it need
  // not stay in step with C stdio, which would cost a call per byte.
  std::ios::sync_with_stdio(false);
  InputReader console(STDIN_FILENO);
  return runDialogue(&console);
}

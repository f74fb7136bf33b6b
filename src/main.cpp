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

// A console line: at most 99 characters and the terminating null.
constexpr std::size_t kLineSize = 100;

// Reads one console line, once the prompt before it is shown.
Line readAnswer(InputReader* console, char buffer[], std::size_t* length) {
  std::cout.flush();
  return readLine(console, buffer, kLineSize, length);
}

// Asks the question until the whole answer is one of the letters in answers
// and returns it; returns '\0' at the end of input.
char askQuestion(InputReader* console, const char* question, const char* notice,
                 const char* answers, char response[]) {
  for (;;) {
    std::cout << question;
    std::size_t length = 0;
    const Line line = readAnswer(console, response, &length);
    if (line == Line::kEnd) return '\0';
    if (line == Line::kRead && length == 1 && response[0] != '\0' &&
        std::strchr(answers, response[0]) != nullptr)
      return response[0];
    std::cout << notice << '\n';
  }
}

// Asks for a file name until one fits in fileName; false at the end of input.
bool askFileName(InputReader* console, const char* prompt, char fileName[], std::size_t* length) {
  for (;;) {
    std::cout << prompt;
    const Line line = readAnswer(console, fileName, length);
    if (line == Line::kEnd) return false;
    if (line == Line::kRead) return true;
    std::cout << "The file name is too long: at most 99 characters.\n";
  }
}

// ---- The source question and reading ----

// Fills the table from the source the user chooses; false at end of input.
bool fillTable(InputReader* console, char response[], char fileName[], double scores[],
               int* numberOfScores) {
  const char answer = askQuestion(console,
                                  "Would you like to read scores from a (f)ile or (i)nteractively "
                                  "(f or i)?: ",
                                  "Invalid response!  Please enter only f or i. ", "fi", response);
  if (answer == '\0') return false;
  if (answer == 'i') {
    readScoresInteractively(console, scores, numberOfScores);
    return true;
  }
  std::size_t length = 0;
  if (!askFileName(console, "Enter the file name containing the scores: ", fileName, &length))
    return false;
  readScoresFromFile(fileName, length, scores, numberOfScores);
  return true;
}

// ---- The save question and saving ----

// Asks the save question until the scores are saved or the answer is "n";
// false at end of input.
bool offerSave(InputReader* console, char response[], char fileName[], const double scores[],
               int numberOfScores) {
  for (;;) {
    const char answer =
        askQuestion(console, "\nWould you like to save the scores to a file (y or n)?: ",
                    "Invalid response!  Please enter only y or n. ", "yn", response);
    if (answer == '\0') return false;
    if (answer == 'n') {
      std::cout << "Scores not saved\n";
      return true;
    }
    std::size_t length = 0;
    if (!askFileName(console, "Enter the file name where you want the scores saved: ", fileName,
                     &length))
      return false;
    if (saveScores(fileName, length, scores, numberOfScores)) return true;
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
  int numberOfScores = 0;
  char response[kLineSize] = {};
  char fileName[kLineSize] = {};

  if (!fillTable(console, response, fileName, scores, &numberOfScores)) return endAtEndOfInput();

  displayScores(scores, numberOfScores);
  const double average = calculateAverage(scores, numberOfScores);
  std::cout << "The average score is " << std::fixed << std::setprecision(1) << average << '\n';

  if (!offerSave(console, response, fileName, scores, numberOfScores)) return endAtEndOfInput();

  // Output that could not be written is a failed run.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main() {
  // The console is written through the standard stream alone, so it need
  // not stay in step with C stdio, which would cost a call per byte.
  std::ios::sync_with_stdio(false);
  // The console's reader, the dialogue's own; static, as its window is more
  // than a small stack may hold.
  static InputReader console;
  startReading(&console, STDIN_FILENO);
  return runDialogue(&console);
}

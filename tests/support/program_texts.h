/*
 * Gives the program's prompts, messages and result lines as constants and small builders, which a
 * test can join in order into the expected console output of a run. Blanks before a line end and
 * missing line ends are part of the texts, so tidying them changes what is expected.
 */
#ifndef PROGRAM_TEXTS_H
#define PROGRAM_TEXTS_H

// The program's console texts, as the whole-program tests expect them.

#include <string>
#include <vector>

inline const std::string kSource =
    "Would you like to read scores from a (f)ile or (i)nteractively (f or i)?: ";
inline const std::string kSourceInvalid = "Invalid response!  Please enter only f or i. \n";
inline const std::string kReadName = "Enter the file name containing the scores: ";
inline const std::string kPrompt = "Enter a score (or a negative value when done): ";
inline const std::string kInvalidScore = "Invalid score!  Please enter a number. \n";
// tests/score_io_test.cpp spells this sentence out itself, so a new wording has to go into both
// places.
inline const std::string kFull = "The score table is full: at most 100 scores can be held.\n";
inline const std::string kTooLong = "The file name is too long: at most 99 characters.\n";
inline const std::string kEmpty =
    "Error: To calculate the average, you must have one or more scores!\n";
// The leading line break belongs to this question, not to the text printed before it.
inline const std::string kSave = "\nWould you like to save the scores to a file (y or n)?: ";
inline const std::string kSaveInvalid = "Invalid response!  Please enter only y or n. \n";
inline const std::string kSaveName = "Enter the file name where you want the scores saved: ";
inline const std::string kNotSaved = "Scores not saved\n";

// Gives an empty string when times is zero or less.
inline std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The count line and one line per score.
inline std::string listing(const std::vector<std::string>& scores) {
  // The wording stays plural for one score: "There are 1 scores."
  std::string all = "There are " + std::to_string(scores.size()) + " scores.  The scores are: \n";
  for (const std::string& s : scores) all += s + "\n";
  return all;
}

// Takes the value as text, so the caller decides how many digits are expected.
inline std::string average(const std::string& value) {
  return "The average score is " + value + "\n";
}

#endif  // PROGRAM_TEXTS_H

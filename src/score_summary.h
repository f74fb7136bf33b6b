#ifndef SCORE_SUMMARY_H
#define SCORE_SUMMARY_H

// Score summary: the listing of the held scores and their average.

// Prints the count line, then one line per score.
void displayScores(const double scores[], int numberOfScores);

// Returns the mean of the scores. With no scores it prints the empty-table
// error and ends the process with exit status 1.
double calculateAverage(const double scores[], int numberOfScores);

#endif  // SCORE_SUMMARY_H

#include "score_summary.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

void displayScores(const double scores[], int numberOfScores) {
  std::cout << "There are " << numberOfScores << " scores.  The scores are: \n";
  for (int i = 0; i < numberOfScores; ++i) std::cout << scores[i] << '\n';
}

double calculateAverage(const double scores[], int numberOfScores) {
  if (numberOfScores <= 0) {
    std::cout << "Error: To calculate the average, you must have one or more "
                 "scores!\n"
              << std::flush;
    std::exit(1);
  }
  double sum = 0.0;
  for (int i = 0; i < numberOfScores; ++i) sum += scores[i];
  const double average = sum / numberOfScores;
  if (std::isfinite(average)) return average;

  // The sum of finite scores overflowed; summing each score's share of the
  // mean cannot, since no share exceeds the largest score divided by the count.
  double shares = 0.0;
  for (int i = 0; i < numberOfScores; ++i) shares += scores[i] / numberOfScores;
  return shares;
}

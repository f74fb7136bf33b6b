#include "score_summary.h"

#include <algorithm>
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

  // The sum of finite scores overflowed. Each score's share of the mean
  // cannot, and rounding that carries the sum of the shares past the largest
  // score is undone by keeping the mean between the least and the greatest.
  double shares = 0.0;
  double least = scores[0];
  double greatest = scores[0];
  for (int i = 0; i < numberOfScores; ++i) {
    shares += scores[i] / numberOfScores;
    least = std::min(least, scores[i]);
    greatest = std::max(greatest, scores[i]);
  }
  return std::clamp(shares, least, greatest);
}

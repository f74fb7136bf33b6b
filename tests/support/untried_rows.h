#ifndef UNTRIED_ROWS_H
#define UNTRIED_ROWS_H

// The rows of a test's table that this machine cannot try, each with its
// reason. A test that ran the others ends skipped, naming them: a row that
// did not run is never counted as passed.

#include <gtest/gtest.h>

#include <string>

class UntriedRows {
 public:
  void add(const std::string& row, const std::string& why) {
    rows_ += (rows_.empty() ? "" : "; ") + row + " (" + why + ")";
  }

  // At the end of the test: a skip that names the rows not tried, if any.
  void report() const {
    if (!rows_.empty()) GTEST_SKIP() << "not tried: " << rows_;
  }

 private:
  std::string rows_;
};

#endif  // UNTRIED_ROWS_H

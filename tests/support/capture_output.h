#ifndef CAPTURE_OUTPUT_H
#define CAPTURE_OUTPUT_H

// What a call prints on standard output, for the unit tests and the
// fuzzers alike: it needs no test library.

#include <functional>
#include <iostream>
#include <sstream>
#include <string>

inline std::string captureOutput(const std::function<void()>& call) {
  std::ostringstream out;
  std::streambuf* screen = std::cout.rdbuf(out.rdbuf());
  call();
  std::cout.rdbuf(screen);
  return out.str();
}

#endif  // CAPTURE_OUTPUT_H

// Console score entry on arbitrary console bytes: it returns, never holds
// more than 100 scores, and stores only finite, non-negative ones.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "score_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  std::streambuf* keyboard = std::cin.rdbuf(in.rdbuf());
  std::streambuf* console = std::cout.rdbuf(out.rdbuf());
  std::cin.clear();
  double scores[kMaxScores];
  int count = -1;
  readScoresInteractively(scores, &count);
  std::cin.rdbuf(keyboard);
  std::cout.rdbuf(console);

  if (count < 0 || count > kMaxScores) std::abort();
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(scores[i]) || scores[i] < 0.0) std::abort();
  return 0;
}

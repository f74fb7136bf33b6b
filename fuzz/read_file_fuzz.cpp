// The score-file reader on arbitrary file contents: the table never holds
// more than 100 scores, and every score is finite.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "score_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/scores-fuzz-" + std::to_string(getpid());
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ostringstream out;
  std::streambuf* console = std::cout.rdbuf(out.rdbuf());
  double scores[kMaxScores];
  const int count = readScoresFromFile(path.c_str(), path.size(), scores);
  std::cout.rdbuf(console);
  std::remove(path.c_str());

  if (count < 0 || count > kMaxScores) std::abort();
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(scores[i])) std::abort();
  // One echo line per score, and the full-table notice at most once.
  if (out.str().size() > static_cast<std::size_t>(count) * 64 + 128) std::abort();
  return 0;
}

// The score-file reader on arbitrary file contents: the table never holds
// more than 100 scores, and every score is finite.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "capture_output.h"
#include "score_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/scores-fuzz-" + std::to_string(getpid());
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  double scores[kMaxScores];
  int count = 0;
  const std::string out =
      captureOutput([&] { count = readScoresFromFile(path.c_str(), path.size(), scores); });
  std::remove(path.c_str());

  if (count < 0 || count > kMaxScores) std::abort();
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(scores[i])) std::abort();
  // One echo line per score, and the full-table notice at most once.
  if (out.size() > static_cast<std::size_t>(count) * 64 + 128) std::abort();
  return 0;
}

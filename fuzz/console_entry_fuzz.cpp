// Console score entry on arbitrary console bytes: it returns, never holds
// more than 100 scores, and stores only finite, non-negative ones.

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "capture_output.h"
#include "input_reader.h"
#include "score_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The console's bytes in a file of memory, read as standard input is.
  const int fd = memfd_create("console", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  InputReader console(fd);
  double scores[kMaxScores];
  int count = 0;
  captureOutput([&] { count = readScoresInteractively(&console, scores); });
  close(fd);

  if (count < 0 || count > kMaxScores) std::abort();
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(scores[i]) || scores[i] < 0.0) std::abort();
  return 0;
}

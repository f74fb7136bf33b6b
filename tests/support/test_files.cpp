/*
 * Gives tests their scratch folders and snapshots of what a run left in them. makeTempDir aborts
 * the whole test process on failure, while the later helpers report failure mildly or not at all.
 * listFolder reads ordinary files through readFile, so an unreadable file looks the same as an
 * empty one.
 */
#include "test_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "scores-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminating null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) std::abort();
  return name.data();
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Files listFolder(const std::string& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      std::string inside;
      for (const auto& sub : std::filesystem::directory_iterator(entry.path()))
        inside += sub.path().filename().string() + "\n";
      files[name + "/"] = inside;
    } else if (entry.is_character_file() || entry.is_block_file()) {
      files[name] = kDeviceMark;  // whose reading may never end
    } else if (entry.is_fifo()) {
      files[name] = kFifoMark;
    } else {
      files[name] = readFile(entry.path().string());
    }
  }
  return files;
}

bool makeDeviceNode(const std::string& path, unsigned major, unsigned minor) {
  // The umask can strip bits from mknod's mode; chmod then sets 0666 exactly.
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0 &&
         chmod(path.c_str(), 0666) == 0;
}

void fillDisk(const std::string& path, std::size_t size, int count) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(size, 'x');
  const auto length = static_cast<std::streamsize>(block.size());
  // Flushing each block makes a full disk fail the stream at that block, which ends the loop.
  for (int i = 0; i < count && filler.write(block.data(), length).flush(); ++i) {
  }
}

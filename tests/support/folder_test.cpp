#include "folder_test.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "run_program.h"

void FolderTest::SetUp() { dir_ = makeTempDir(); }

void FolderTest::TearDown() {
  for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
  removeTree(dir_);
}

void FolderTest::write(const std::string& name, const std::string& content) const {
  std::ofstream(path(name), std::ios::binary) << content;
}

void FolderTest::emptyFolder() const {
  removeTree(dir_);
  std::filesystem::create_directory(dir_);
}

bool FolderTest::mountTmpfs(const std::string& name, const std::string& options) {
  std::filesystem::create_directory(path(name));
  if (mount("tmpfs", path(name).c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
  mounts_.push_back(path(name));
  return true;
}

bool FolderTest::bindMount(const std::string& from, const std::string& to) {
  if (mount(path(from).c_str(), path(to).c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  mounts_.push_back(path(to));
  return true;
}

std::string FolderTest::mountImage(const std::string& name, std::size_t size,
                                   std::vector<std::string> mkfs, const std::string& package) {
  if (!kRoot) return "needs root, to mount a " + name + " image";
  if (runCommand({"sh", "-c", "command -v " + mkfs[0]}, dir_, "").status != 0)
    return mkfs[0] + " not found: install it with 'apt-get install " + package + "'";
  const std::string image = path(name + ".img");
  std::ofstream(image).close();
  std::filesystem::resize_file(image, size);
  std::filesystem::create_directory(path(name));
  mkfs.push_back(image);
  const RunResult made = runCommand(mkfs, dir_, "");
  if (made.status != 0) return mkfs[0] + " failed: " + made.err;
  const RunResult mounted = runCommand({"mount", "-o", "loop", image, path(name)}, dir_, "");
  if (mounted.status != 0) return "cannot mount a " + name + " image here: " + mounted.err;
  mounts_.push_back(path(name));
  return "";
}

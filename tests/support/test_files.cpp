/*
 * Provides the files, mounts and user changes that tests need, and the fixture that cleans up
 * after them. SetUp makes a temporary folder and the fixture's helpers work on names inside it.
 * Each successful mount is recorded in mounts_, which TearDown undoes before it deletes the
 * folder.
 */
#include "test_files.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "run_program.h"

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "scores-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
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
      // Goes one level down and takes names only; files in subfolders are not read.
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
  // The umask may strip bits from the mode given to mknod, so chmod sets it again.
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0 &&
         chmod(path.c_str(), 0666) == 0;
}

void fillDisk(const std::string& path, std::size_t size, int count) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(size, 'x');
  const auto length = static_cast<std::streamsize>(block.size());
  // Flushing after each block makes a full disk show at once, and the failed stream ends the loop.
  for (int i = 0; i < count && filler.write(block.data(), length).flush(); ++i) {
  }
}

void dropPrivileges() {
  if (!kRoot) return;
  const gid_t groups[] = {kMemberGroup};
  // The groups go first: once the user id is given up, the process may no longer change them.
  // Setting real, effective and saved ids together leaves no way back to root.
  if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0)
    _exit(kCannotDrop);
}

std::string captureOutput(const std::function<void()>& call) {
  std::ostringstream out;
  // Redirects std::cout alone; output through printf or from a child process is not caught.
  std::streambuf* screen = std::cout.rdbuf(out.rdbuf());
  call();
  std::cout.rdbuf(screen);
  return out.str();
}

void FolderTest::SetUp() { dir_ = makeTempDir(); }

void FolderTest::TearDown() {
  // Undone in reverse, so a mount on top of another goes first. It must precede removeTree, which
  // would otherwise delete through a bind mount. MNT_DETACH works even while the mount is in use.
  for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
  removeTree(dir_);
}

void FolderTest::write(const std::string& name, const std::string& content) const {
  std::ofstream(path(name), std::ios::binary) << content;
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

bool FolderTest::mountImage(const std::string& name, std::size_t size,
                            std::vector<std::string> mkfs) {
  const std::string image = path(name + ".img");
  std::ofstream(image).close();
  // The image needs its full size before mkfs runs, as the file system is laid out within it.
  std::filesystem::resize_file(image, size);
  std::filesystem::create_directory(path(name));
  mkfs.push_back(image);
  // The checks stop at the first failure: without root neither command runs, and a missing mkfs
  // tool gives status 127.
  if (!kRoot || runCommand(mkfs, dir_, "").status != 0 ||
      runCommand({"mount", "-o", "loop", image, path(name)}, dir_, "").status != 0)
    return false;
  mounts_.push_back(path(name));
  return true;
}

/*
 * Gives a test its temporary folder, puts files and file systems into it and clears it all away at
 * the end. Successful mounts are noted in mounts_, which TearDown works through before it deletes
 * the tree.
 */
#include "folder_test.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "run_program.h"

void FolderTest::SetUp() { dir_ = makeTempDir(); }

void FolderTest::TearDown() {
  // Last mounted goes first, since a later mount may lie on or inside an earlier one. This has to
  // precede removeTree, which would otherwise meet the mounted contents; MNT_DETACH takes off even
  // a mount that is still busy.
  for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
  removeTree(dir_);
}

void FolderTest::write(const std::string& name, const std::string& content) const {
  // The unnamed stream is closed at the end of the statement, so the content is in the file when
  // write returns.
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
  // Growing the empty file gives the image its size without writing the data out.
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

std::string FolderTest::mountFuse(const std::vector<std::string>& command, const std::string& name,
                                  Session* session) {
  if (!kRoot) return "needs root, to mount a FUSE file system";
  if (runCommand({"sh", "-c", "command -v bindfs"}, dir_, "").status != 0)
    return "bindfs not found: install it with 'apt-get install bindfs'";
  std::filesystem::create_directory(path(name));
  const auto device = [](const std::string& folder) {
    struct stat status = {};
    return stat(folder.c_str(), &status) == 0 ? status.st_dev : 0;
  };
  // A mount changes the device number that stat gives for the folder. The old number must be taken
  // before the command starts, or a quick mount would look like no change.
  const dev_t before = device(path(name));
  if (command.empty()) return "no command to mount it with";
  if (!startCommand(command, dir_, session)) return "cannot start " + command[0];
  // Noted before the mount is seen, so that one appearing after the wait has ended is taken off
  // too.
  unmountAtEnd(name);
  // 5000 rounds with a sleep of 1 ms each wait at least five seconds.
  for (int i = 0; i < 5000; ++i) {
    if (device(path(name)) != before) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // On failure the session is ended here; on success it is left running for the caller to finish.
  kill(session->pid, SIGKILL);
  finishSession(session, 1000);
  return "bindfs could not mount a FUSE file system here (the kernel's fuse device)";
}

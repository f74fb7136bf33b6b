#ifndef TEST_FILES_H
#define TEST_FILES_H

// What the tests make and look at on disk and in the process: temporary
// folders and what they hold, device nodes of a test's own, mounted file
// systems, a disk filled up, a second user, and the console's output of a
// call.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Makes a new empty folder under the system's temporary folder, named
// scores-test-XXXXXX, which is all that the tests let the program change.
std::string makeTempDir();

// Removes a folder and everything in it.
void removeTree(const std::string& path);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Every entry of a folder, by name, with the content of each file; a folder
// is listed with a trailing slash and the names of what it holds, a device
// or FIFO with a mark in place of its content.
using Files = std::map<std::string, std::string>;
inline const std::string kDeviceMark = "(device)";
inline const std::string kFifoMark = "(fifo)";
Files listFolder(const std::string& dir);

// Makes a character device node at path, such as the full device (1, 7)
// or the null device (1, 3), as root alone may; false elsewhere. A test
// saves to a node of its own in its folder, never to the system's.
bool makeDeviceNode(const std::string& path, unsigned major, unsigned minor);
constexpr unsigned kMemoryDevices = 1;
constexpr unsigned kNullDevice = 3;
constexpr unsigned kFullDevice = 7;

// Writes blocks of size bytes to path until the disk is full or count
// blocks are written.
void fillDisk(const std::string& path, std::size_t size, int count);

// Whether this process runs as root, and so may make files of other users,
// device nodes and mounts.
inline const bool kRoot = geteuid() == 0;

// The second user, whom root becomes to run the program without privileges,
// and a group that user is made a member of besides its own.
constexpr uid_t kNobody = 65534;
constexpr gid_t kMemberGroup = 4242;
// The exit status of a child that could not become that user.
constexpr int kCannotDrop = 125;

// In a child about to start the program: as root, becomes kNobody, with
// kMemberGroup among its groups; as anyone else, stays who it is.
void dropPrivileges();

// What call prints on standard output.
std::string captureOutput(const std::function<void()>& call);

// A test in a temporary folder of its own, removed at its end with what is
// mounted in it.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

  // Mounts a tmpfs file system with the given options on a new folder
  // name; false where this process may not mount.
  bool mountTmpfs(const std::string& name, const std::string& options);
  // Mounts the file from over the file or folder to, both in the folder.
  bool bindMount(const std::string& from, const std::string& to);
  // Makes an image of size bytes, formats it with the mkfs command (the
  // image's path is added last) and mounts it on a new folder name; false
  // where that cannot be done here (it needs root and the file system's
  // tools).
  bool mountImage(const std::string& name, std::size_t size, std::vector<std::string> mkfs);
  // Has the mount on the folder name, made by another program, taken off
  // at the test's end.
  void unmountAtEnd(const std::string& name) { mounts_.push_back(path(name)); }

  std::string dir_;

 private:
  std::vector<std::string> mounts_;
};

#endif  // TEST_FILES_H

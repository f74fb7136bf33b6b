#ifndef FOLDER_TEST_H
#define FOLDER_TEST_H

// A test in a temporary folder of its own, removed at its end with what is
// mounted in it.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "other_user.h"
#include "run_program.h"
#include "test_files.h"

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  // Empties the folder, for the next row of a table.
  void emptyFolder() const;

  // Mounts a tmpfs file system with the given options on a new folder
  // name; false where this process may not mount.
  bool mountTmpfs(const std::string& name, const std::string& options);
  // Mounts the file from over the file or folder to, both in the folder.
  bool bindMount(const std::string& from, const std::string& to);
  // Makes an image of size bytes, formats it with the mkfs command (the
  // image's path is added last), which the Debian package named package
  // installs, and mounts it on a new folder name; empty when that is done,
  // else why it cannot be done here (it needs root and that package).
  std::string mountImage(const std::string& name, std::size_t size, std::vector<std::string> mkfs,
                         const std::string& package);
  // Starts command, a FUSE file system in the foreground (bindfs -f, say),
  // into session, and waits until it has mounted the folder name, which
  // it takes off at the test's end; empty when that is done, else why it
  // cannot be done here (it needs root, bindfs and the kernel's fuse
  // device).
  std::string mountFuse(const std::vector<std::string>& command, const std::string& name,
                        Session* session);
  // Has the mount on the folder name, made by another program, taken off
  // at the test's end.
  void unmountAtEnd(const std::string& name) { mounts_.push_back(path(name)); }

  std::string dir_;

 private:
  std::vector<std::string> mounts_;
};

#endif  // FOLDER_TEST_H

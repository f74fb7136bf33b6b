#ifndef TEST_FILES_H
#define TEST_FILES_H

// What the tests make and look at on disk: temporary folders and what they
// hold, device nodes of a test's own, and a disk filled up.

#include <cstddef>
#include <map>
#include <string>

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

#endif  // TEST_FILES_H

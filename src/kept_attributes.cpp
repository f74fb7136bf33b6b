/*
 * Copies a file's metadata from one descriptor to another through a KeptAttributes value.
 * readKeptAttributes fills the value, then giveBeforeData and giveAfterData apply it to the new
 * file on either side of writing its data. Flags, project and owner are first read from the new
 * file and set only where they differ, so a matching file needs no privilege for them. The first
 * error ends a sequence and is returned, with the earlier steps left applied.
 */
#include "kept_attributes.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "system_calls.h"

namespace {

// The flags a file keeps: those its owner, or root, may set on it; the
// others the file system sets itself.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL |
                           FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL |
                           FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;

// Whether a call failed only because the file system has no such thing.
bool unsupported(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// A file system without flags reads as 0 flags and success, so only a real failure stops the
// caller.
int readFlags(int fd, int* flags) {
  *flags = 0;
  if (retryCall([&] { return ioctl(fd, FS_IOC_GETFLAGS, flags); }) == 0) return 0;
  return unsupported(errno) ? 0 : lastError();
}

// The project and extent-size hint come with the extended flags.
int readProject(int fd, fsxattr* project) {
  *project = {};
  if (retryCall([&] { return ioctl(fd, FS_IOC_FSGETXATTR, project); }) == 0) return 0;
  *project = {};
  return unsupported(errno) ? 0 : lastError();
}

// The size is asked for first, then the value fetched. ERANGE means that the buffer was too small
// by then, and both calls are made again; a value that shrank is cut to what was read.
int readAttribute(int fd, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = retryCall([&] { return fgetxattr(fd, name, nullptr, 0); });
    if (size < 0) return lastError();
    value->resize(static_cast<std::size_t>(size));
    const ssize_t read =
        retryCall([&] { return fgetxattr(fd, name, value->data(), value->size()); });
    if (read >= 0) {
      value->resize(static_cast<std::size_t>(read));
      return 0;
    }
    if (errno != ERANGE) return lastError();  // else it grew meanwhile
  }
}

int readAttributes(int fd, std::map<std::string, std::string>* attributes) {
  attributes->clear();
  std::string names;
  for (;;) {
    const ssize_t size = retryCall([&] { return flistxattr(fd, nullptr, 0); });
    if (size <= 0) return size == 0 || errno == ENOTSUP ? 0 : lastError();
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = retryCall([&] { return flistxattr(fd, names.data(), names.size()); });
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (errno != ERANGE) return lastError();
  }
  // The names stand one after another, each closed by a null: for "user.a" and "user.b", 14 bytes
  // in all, at goes 0, 7 and then 14, which ends the loop.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    if (const int error = readAttribute(fd, name, &(*attributes)[name])) return error;
  }
  return 0;
}

int giveFlags(const KeptAttributes& kept, int fd) {
  int made = 0;
  if (const int error = readFlags(fd, &made)) return error;
  if ((made & kKeptFlags) == kept.flags) return 0;
  // Bits outside kKeptFlags stay as the file system made them: if the new file has FS_EXTENT_FL
  // and FS_NOATIME_FL and the kept flags are FS_NODUMP_FL, the result is FS_EXTENT_FL with
  // FS_NODUMP_FL.
  int flags = (made & ~kKeptFlags) | kept.flags;
  return retryCall([&] { return ioctl(fd, FS_IOC_SETFLAGS, &flags); }) == 0 ? 0 : lastError();
}

int giveProject(const KeptAttributes& kept, int fd) {
  fsxattr project = {};
  if (const int error = readProject(fd, &project)) return error;
  // Where projects are unsupported, readProject gives zeros, so kept zeros return here without the
  // set call, which would fail.
  if (project.fsx_projid == kept.projectId && project.fsx_extsize == kept.extentSize) return 0;
  project.fsx_projid = kept.projectId;
  project.fsx_extsize = kept.extentSize;
  if (kept.extentSize != 0)
    project.fsx_xflags |= FS_XFLAG_EXTSIZE;
  else
    project.fsx_xflags &= ~static_cast<unsigned>(FS_XFLAG_EXTSIZE);
  return retryCall([&] { return ioctl(fd, FS_IOC_FSSETXATTR, &project); }) == 0 ? 0 : lastError();
}

int giveOwner(const KeptAttributes& kept, int fd) {
  struct stat made = {};
  if (const int error = statusOf(fd, &made)) return error;
  // Each only where it differs: a member of the file's group may set the
  // group, though not the owner.
  const uid_t owner = kept.owner == made.st_uid ? static_cast<uid_t>(-1) : kept.owner;
  // To fchown an id of -1 means leave it unchanged.
  const gid_t group = kept.group == made.st_gid ? static_cast<gid_t>(-1) : kept.group;
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return 0;
  return retryCall([&] { return fchown(fd, owner, group); }) == 0 ? 0 : lastError();
}

int giveAttributes(const KeptAttributes& kept, int fd) {
  std::map<std::string, std::string> made;
  if (const int error = readAttributes(fd, &made)) return error;
  for (const auto& attribute : made)
    if (kept.extended.count(attribute.first) == 0 &&
        retryCall([&] { return fremovexattr(fd, attribute.first.c_str()); }) != 0)
      return lastError();
  // Flag 0 creates the attribute or replaces its value, so names already on the file need no case
  // of their own.
  for (const auto& attribute : kept.extended) {
    const std::string& value = attribute.second;
    if (retryCall([&] {
          return fsetxattr(fd, attribute.first.c_str(), value.data(), value.size(), 0);
        }) != 0)
      return lastError();
  }
  return 0;
}

}  // namespace

bool operator==(const KeptAttributes& one, const KeptAttributes& other) {
  return one.owner == other.owner && one.group == other.group && one.mode == other.mode &&
         one.extended == other.extended && one.flags == other.flags &&
         one.projectId == other.projectId && one.extentSize == other.extentSize;
}

int readKeptAttributes(int fd, KeptAttributes* kept) {
  struct stat status = {};
  fsxattr project = {};
  // Use kept only when 0 is returned: after a failure its extended attributes and flags may
  // already be overwritten while owner, group and mode are still the old ones.
  int error = statusOf(fd, &status);
  if (error == 0) error = readAttributes(fd, &kept->extended);
  if (error == 0) error = readFlags(fd, &kept->flags);
  if (error == 0) error = readProject(fd, &project);
  if (error != 0) return error;
  kept->owner = status.st_uid;
  kept->group = status.st_gid;
  // The mask drops the file type: 0100644 becomes 0644.
  kept->mode = status.st_mode & 07777;
  // giveFlags compares these with flags masked the same way; a bit left in from outside the mask
  // would never match.
  kept->flags &= kKeptFlags;
  kept->projectId = project.fsx_projid;
  kept->extentSize = project.fsx_extsize;
  return 0;
}

int giveBeforeData(const KeptAttributes& kept, int fd) {
  const int error = giveFlags(kept, fd);
  return error != 0 ? error : giveProject(kept, fd);
}

int giveAfterData(const KeptAttributes& kept, int fd) {
  int error = giveOwner(kept, fd);
  if (error == 0) error = giveAttributes(kept, fd);
  // fchmod ignores the umask, so the mode comes out exactly as kept.
  if (error == 0 && retryCall([&] { return fchmod(fd, kept.mode); }) != 0) error = lastError();
  return error;
}

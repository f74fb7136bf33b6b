#ifndef OTHER_USER_H
#define OTHER_USER_H

// Root, and the second user whom root becomes to run the program without
// privileges.

#include <sys/types.h>
#include <unistd.h>

#include <string>

// Whether this process runs as root, and so may make files of other users,
// device nodes and mounts.
inline const bool kRoot = geteuid() == 0;

// The second user, by number and by the name that setfacl and getfacl use,
// and a group that user is made a member of besides its own.
constexpr uid_t kNobody = 65534;
inline const std::string kNobodyName = "nobody";
constexpr gid_t kMemberGroup = 4242;
// A user id that no account has, for files of another user than both.
constexpr uid_t kStranger = 4243;
// The exit status of a child that could not become that user.
constexpr int kCannotDrop = 125;

// In a child about to start the program: as root, becomes kNobody, with
// kMemberGroup among its groups; as anyone else, stays who it is.
void dropPrivileges();

#endif  // OTHER_USER_H

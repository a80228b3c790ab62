// The numeric owner of a written file, and the current process's identity.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace pavlet {

struct UserInfo {
  uid_t UID = 0;  // JSON key "uid"
  gid_t GID = 0;  // JSON key "gid"
};

// The process's real user id and real group id.
UserInfo GetCurrentUserInfo();

// "uid=1000(alice) gid=1000(alice)"; a name is left out when the id cannot be
// looked up; "<unknown user>" when no user is given.
std::string String(const std::optional<UserInfo>& user);

}  // namespace pavlet

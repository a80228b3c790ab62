/*
 * Reports the process's real user and group ids and formats a user as text. Names come from the
 * system user and group databases when those lookups succeed.
 */
#include "platform/util/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace pavlet {

UserInfo GetCurrentUserInfo() { return UserInfo{::getuid(), ::getgid()}; }

namespace {
std::optional<std::string> UserName(uid_t uid) {
  // The reentrant lookup writes its strings into this 16384-byte buffer. A failure, or no entry
  // (res stays null), gives nullopt, and the caller then leaves the name out.
  std::vector<char> buf(16384);
  passwd pw;
  passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return std::string(res->pw_name);
}

std::optional<std::string> GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr;
  group* res = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return std::string(res->gr_name);
}
}  // namespace

std::string String(const std::optional<UserInfo>& user) {
  if (!user) return "<unknown user>";
  // When only the group lookup fails, this gives "uid=1000(NAME) gid=5".
  std::string out = fmt::format("uid={}", user->UID);
  if (auto name = UserName(user->UID)) out += fmt::format("({})", *name);
  out += fmt::format(" gid={}", user->GID);
  if (auto name = GroupName(user->GID)) out += fmt::format("({})", *name);
  return out;
}

}  // namespace pavlet

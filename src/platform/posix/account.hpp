#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace clocksync::platform {

struct Account {
    uid_t uid;
    gid_t gid;
    bool operator==(const Account&) const = default;
};

// The account named name in passwd, the text of an /etc/passwd ("name:password:uid:gid:..."
// lines): its uid and its group, from the first line of that name. None when there is no such
// line, or when that line's ids are not plain decimal numbers of an account other than root.
std::optional<Account> accountIn(std::string_view passwd, std::string_view name);

// The program's own system account named name, from the texts of /etc/passwd and /etc/group: its
// first line in passwd, with a uid in Debian's system range (100-999) that no other line has, and
// a group of the same name whose gid is the account's, that no other group has and that is no
// other account's primary group. None otherwise: a person's account of that name, one that
// shares its uid, one whose group is another's (shadow, say), one without a group of its own.
std::optional<Account> ownSystemAccountIn(std::string_view passwd, std::string_view group,
                                          std::string_view name);

}  // namespace clocksync::platform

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

}  // namespace clocksync::platform

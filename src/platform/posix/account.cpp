#include "account.hpp"

#include <cstdint>

namespace clocksync::platform {

namespace {

// A decimal id from 1 up to the largest one below (uid_t)-1, which means "no id" to the kernel:
// never root, and nothing but digits.
std::optional<std::uint32_t> idOf(std::string_view field) {
    if (field.empty() || field.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id == 0 || id >= UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(id);
}

// The next field of line, up to ':' or the end; what is left of line follows the ':'.
std::string_view nextField(std::string_view& line) {
    const auto end = line.find(':');
    const std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
    return field;
}

// Calls seen(name, fields) for every line of text: its name, and the fields after it.
template <typename Seen>
void forEachLine(std::string_view text, Seen seen) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::string_view name = nextField(line);
        seen(name, line);
    }
}

// The third field of a line of passwd or group (given the fields after its name): its id.
std::optional<std::uint32_t> thirdField(std::string_view fields) {
    nextField(fields);  // the password
    return idOf(nextField(fields));
}

// The fourth, passwd's primary group.
std::optional<std::uint32_t> fourthField(std::string_view fields) {
    nextField(fields);
    nextField(fields);
    return idOf(nextField(fields));
}

// Debian's range of system accounts' uids, that adduser --system takes from.
constexpr std::uint32_t FirstSystemUid = 100;
constexpr std::uint32_t LastSystemUid = 999;

}  // namespace

std::optional<Account> accountIn(std::string_view passwd, std::string_view name) {
    while (!passwd.empty()) {
        const auto end = passwd.find('\n');
        std::string_view line = passwd.substr(0, end);
        passwd = end == std::string_view::npos ? std::string_view{} : passwd.substr(end + 1);
        if (nextField(line) != name || line.empty()) {
            continue;
        }
        nextField(line);  // the password
        const auto uid = idOf(nextField(line));
        const auto gid = idOf(nextField(line));
        if (!uid || !gid) {
            return std::nullopt;
        }
        return Account{*uid, *gid};
    }
    return std::nullopt;
}

std::optional<Account> ownSystemAccountIn(std::string_view passwd, std::string_view group,
                                          std::string_view name) {
    const auto account = accountIn(passwd, name);
    if (!account || account->uid < FirstSystemUid || account->uid > LastSystemUid) {
        return std::nullopt;
    }
    int withItsUid = 0;
    int withItsGroup = 0;
    forEachLine(passwd, [&](std::string_view, std::string_view fields) {
        withItsUid += thirdField(fields) == account->uid ? 1 : 0;
        withItsGroup += fourthField(fields) == account->gid ? 1 : 0;
    });
    std::optional<std::uint32_t> itsGroup;
    int groupsOfItsGid = 0;
    forEachLine(group, [&](std::string_view groupName, std::string_view fields) {
        const auto gid = thirdField(fields);
        if (groupName == name && !itsGroup) {
            itsGroup = gid.value_or(0);  // the first line of that name, as for the account
        }
        groupsOfItsGid += gid == account->gid ? 1 : 0;
    });
    if (withItsUid != 1 || withItsGroup != 1 || itsGroup != account->gid || groupsOfItsGid != 1) {
        return std::nullopt;
    }
    return account;
}

}  // namespace clocksync::platform

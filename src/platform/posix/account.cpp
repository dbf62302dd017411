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

}  // namespace clocksync::platform

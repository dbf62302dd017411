#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "common/failure.hpp"
#include "platform/rights.hpp"

// An elevated token carries some twenty privileges; the program needs the one to set the time.
// Privileges are removed from the token, not just disabled: a removed one cannot come back.
namespace clocksync::platform {

namespace {

class ProcessToken {
  public:
    // Empty where this process may not change its own token: it then keeps what it has.
    ProcessToken() {
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES,
                                &handle_)) {
            if (::GetLastError() != ERROR_ACCESS_DENIED) {
                throw Failure("cannot open the process token");
            }
            handle_ = nullptr;
        }
    }
    ~ProcessToken() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
    }
    ProcessToken(const ProcessToken&) = delete;
    ProcessToken& operator=(const ProcessToken&) = delete;

    bool canChange() const { return handle_ != nullptr; }

    std::vector<LUID> privileges() const {
        DWORD size = 0;
        ::GetTokenInformation(handle_, TokenPrivileges, nullptr, 0, &size);
        std::vector<std::byte> buffer(size);
        if (size == 0 ||
            !::GetTokenInformation(handle_, TokenPrivileges, buffer.data(), size, &size)) {
            throw Failure("cannot read the token's privileges");
        }
        const auto& held = *reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        std::vector<LUID> ids;
        for (DWORD i = 0; i < held.PrivilegeCount; ++i) {
            ids.push_back(held.Privileges[i].Luid);
        }
        return ids;
    }

    void remove(const std::vector<LUID>& ids) {
        if (ids.empty()) {
            return;
        }
        // TOKEN_PRIVILEGES declares room for one entry; the others follow it.
        std::vector<std::byte> buffer(sizeof(TOKEN_PRIVILEGES) +
                                      (ids.size() - 1) * sizeof(LUID_AND_ATTRIBUTES));
        auto& removed = *reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
        removed.PrivilegeCount = static_cast<DWORD>(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            removed.Privileges[i] = {ids[i], SE_PRIVILEGE_REMOVED};
        }
        // Success with ERROR_NOT_ALL_ASSIGNED still means some privilege stayed.
        if (!::AdjustTokenPrivileges(handle_, FALSE, &removed, 0, nullptr, nullptr) ||
            ::GetLastError() != ERROR_SUCCESS) {
            throw Failure("the system refused to remove privileges");
        }
    }

  private:
    HANDLE handle_ = nullptr;
};

LUID privilegeId(const wchar_t* name) {
    LUID id;
    if (!::LookupPrivilegeValueW(nullptr, name, &id)) {
        throw Failure("unknown privilege");
    }
    return id;
}

bool same(const LUID& a, const LUID& b) {
    return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

void removeEveryPrivilegeBut(std::initializer_list<const wchar_t*> kept) {
    ProcessToken token;
    if (!token.canChange()) {
        return;
    }
    std::vector<LUID> keptIds;
    for (const wchar_t* name : kept) {
        keptIds.push_back(privilegeId(name));
    }
    std::vector<LUID> removed = token.privileges();
    std::erase_if(removed, [&keptIds](const LUID& id) {
        return std::ranges::any_of(keptIds, [&id](const LUID& keptId) { return same(id, keptId); });
    });
    token.remove(removed);
}

// Every process holds it: it lets the program open a file below a folder it may not list.
constexpr const wchar_t* ChangeNotify = L"SeChangeNotifyPrivilege";

}  // namespace

void keepOnlyClockRight() {
    removeEveryPrivilegeBut({L"SeSystemtimePrivilege", ChangeNotify});
}

void giveUpClockRight() {
    removeEveryPrivilegeBut({ChangeNotify});
}

// One privilege at a time, so that one the system keeps does not keep the others. The token's
// groups stay: Windows lets no process take a mandatory group such as Administrators out of its
// own token.
void giveUpEveryRight() noexcept {
    try {
        ProcessToken token;
        if (!token.canChange()) {
            return;
        }
        const LUID changeNotify = privilegeId(ChangeNotify);
        for (const LUID& id : token.privileges()) {
            if (!same(id, changeNotify)) {
                try {
                    token.remove({id});
                } catch (...) {
                }
            }
        }
    } catch (...) {
    }
}

}  // namespace clocksync::platform

// The account root leaves for: the program's own system account where it exists, nobody where
// the account of that name is not the program's own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "rights_fixture.hpp"

namespace clocksync::rights {
namespace {

std::string wholeFile(const char* path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A system uid (and the gid one above it) that no account or group of this machine has.
std::uint32_t freeSystemId() {
    const std::string taken = wholeFile("/etc/passwd") + wholeFile("/etc/group");
    const auto isTaken = [&taken](std::uint32_t id) {
        std::string field = ":";
        field += std::to_string(id);
        field += ':';
        return taken.find(field) != std::string::npos;
    };
    for (std::uint32_t id = 998; id >= 100; --id) {
        if (!isTaken(id) && !isTaken(id + 1)) {
            return id;
        }
    }
    throw std::runtime_error("no system id is free here");
}

struct AccountLines {
    const char* name;
    // The lines added to this machine's /etc/passwd and /etc/group, given a free uid and gid.
    std::string (*passwd)(const std::string& uid, const std::string& gid);
    std::string (*group)(const std::string& gid);
    bool taken;  // root leaves for it, rather than for nobody
};

void PrintTo(const AccountLines& lines, std::ostream* out) {
    *out << lines.name;
}

class OwnAccount : public Rights, public ::testing::TestWithParam<AccountLines> {};

// Where the program's own account exists (the Debian package creates it), root leaves for it
// rather than for nobody, which other daemons share: no other process may signal the program.
// An account of that name that is not a system account of the program's own is never taken.
TEST_P(OwnAccount, IsTheOneRootLeavesForWhereItIsTheProgramsOwn) {
    const std::string uid = std::to_string(freeSystemId());
    const std::string gid = std::to_string(freeSystemId() + 1);
    const testing::ReplacedFile passwd("/etc/passwd",
                                       wholeFile("/etc/passwd") + GetParam().passwd(uid, gid));
    const testing::ReplacedFile group("/etc/group",
                                      wholeFile("/etc/group") + GetParam().group(gid));
    const Start own{"RootWithEveryCapability", "root", true, uid, true, true, "", false, gid};
    const Start& start = GetParam().taken ? own : RootWithEveryCapability;
    const auto result = run(start);
    ASSERT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(exchange(0), expectedRights(start, true));
    EXPECT_EQ(exchange(1), expectedRights(start, false));
    EXPECT_EQ(atThePrompt_, expectedRights(start, false));
    EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
}

std::string systemAccount(const std::string& uid, const std::string& gid) {
    return "_clocksync:x:" + uid + ":" + gid + "::/nonexistent:/usr/sbin/nologin\n";
}
std::string personsAccount(const std::string&, const std::string& gid) {
    return "_clocksync:x:4242:" + gid + "::/home/clocksync:/bin/sh\n";
}
std::string ownGroup(const std::string& gid) {
    return "_clocksync:x:" + gid + ":\n";
}
std::string noGroup(const std::string&) {
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OwnAccount,
    ::testing::Values(AccountLines{"SystemAccountWithItsGroup", systemAccount, ownGroup, true},
                      AccountLines{"WithoutItsGroup", systemAccount, noGroup, false},
                      AccountLines{"APersonsAccount", personsAccount, ownGroup, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync::rights

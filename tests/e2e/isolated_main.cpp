// The entry point of every test program that runs programs or exchanges on the network: each runs
// inside a network and mount namespace of its own, without the right to set the clock, where the
// built-in host name is known only to this process's own DNS server and means 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "isolation.hpp"
#include "support/scripted_resolver.hpp"
#include "support/skip.hpp"

namespace clocksync::testing {

namespace {
std::optional<ScriptedResolver> resolver;
}

ScriptedResolver& builtInNameResolver() {
    return *resolver;
}

}  // namespace clocksync::testing

int main(int argc, char** argv) {
    using namespace clocksync::testing;
    ::testing::InitGoogleTest(&argc, argv);
    // Naming the cases, as CTest asks to run each on its own, runs none: any user may ask.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (const std::string refused = isolateThisProcess(); !refused.empty()) {
        std::fprintf(stderr, "cannot set up this suite's namespaces here: %s\n", refused.c_str());
        return cannotRunHere();
    }
    resolver.emplace(CLOCKSYNC_TIME_SERVER);
    return runAllTests();
}

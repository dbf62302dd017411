// The entry point of every end-to-end test program: each test runs inside a network and mount
// namespace of its own, where the built-in host name means 127.0.0.1, without the right to set
// the clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "isolation.hpp"
#include "program_under_test.hpp"

int main(int argc, char** argv) {
    // Before any thread starts: namespaces and capabilities are per process and per thread.
    if (!clocksync::testing::isolateThisProcess("127.0.0.1 " CLOCKSYNC_TIME_SERVER)) {
        std::fprintf(stderr, "end-to-end tests need root to make a private network namespace\n");
        return std::getenv("CI") != nullptr ? 1 : 77;
    }
    std::fprintf(stderr, "clocksync under test: %s\n",
                 clocksync::testing::programUnderTest().c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

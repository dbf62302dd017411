#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace clocksync::testing {

// Whether a test that cannot run here must fail rather than skip: in CI every test must run.
inline bool everyTestMustRun() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// The exit status of a test program that cannot run here: 77, which CTest shows as skipped, or
// a failure in CI.
inline int cannotRunHere() {
    return everyTestMustRun() ? 1 : 77;
}

// Runs every test, and tells CTest of a skip: a program with skipped tests and no failure exits
// with 77, which CTest shows as skipped; in CI a skip is a failure.
inline int runAllTests() {
    const int status = RUN_ALL_TESTS();
    if (status != 0 || ::testing::UnitTest::GetInstance()->skipped_test_count() == 0) {
        return status;
    }
    return cannotRunHere();
}

}  // namespace clocksync::testing

// Ends a test that cannot run here (a tool or a right is missing): skipped, or failed in CI.
#define CANNOT_RUN_HERE(why)                             \
    if (::clocksync::testing::everyTestMustRun()) {      \
        FAIL() << why << " (every test must run in CI)"; \
    } else                                               \
        GTEST_SKIP() << why

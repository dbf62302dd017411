#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace clocksync::testing {

// Whether a test that cannot run here must fail rather than skip: in CI every test must run. Not
// in a Debian package build, whose builder may be any user, in CI or not: a case that needs root
// cannot run there as one without it.
inline bool everyTestMustRun() {
#ifdef CLOCKSYNC_PACKAGE_BUILD_TESTS
    return false;
#else
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
#endif
}

// The exit status of a test program that cannot run here: 77, which CTest shows as skipped, or
// a failure in CI.
inline int cannotRunHere() {
    return everyTestMustRun() ? 1 : 77;
}

// Runs every test, and tells CTest of a skip: a program with skipped tests and no failure exits
// with 77, which CTest shows as skipped; in CI a skip is a failure. In a package build it passes
// once any case passed, and GoogleTest's summary names each case skipped.
inline int runAllTests() {
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (status != 0 || run.skipped_test_count() == 0) {
        return status;
    }
#ifdef CLOCKSYNC_PACKAGE_BUILD_TESTS
    if (run.successful_test_count() > 0) {
        return 0;
    }
#endif
    return cannotRunHere();
}

}  // namespace clocksync::testing

// Ends a test that cannot run here (a tool or a right is missing): skipped, or failed in CI.
#define CANNOT_RUN_HERE(why)                             \
    if (::clocksync::testing::everyTestMustRun()) {      \
        FAIL() << why << " (every test must run in CI)"; \
    } else                                               \
        GTEST_SKIP() << why

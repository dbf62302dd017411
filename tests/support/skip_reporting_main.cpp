// The entry point of a test program that CTest runs whole: a skip shows as one.
#include <gtest/gtest.h>

#include "support/skip.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return clocksync::testing::runAllTests();
}

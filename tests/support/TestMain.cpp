/*
 * Parses gtest's flags, then isolates the environment before running the tests.
 */
#include <gtest/gtest.h>

#include "tests/support/TestEnvironment.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    kestrin::testing::setUpTestEnvironment();
    return RUN_ALL_TESTS();
}

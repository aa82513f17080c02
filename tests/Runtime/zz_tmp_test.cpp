/*
 * A trivial check that passes whenever the test binary builds and runs.
 */
#include <gtest/gtest.h>
TEST(Spine, Works) { EXPECT_EQ(1, 1); }

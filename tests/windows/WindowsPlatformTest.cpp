// Placeholder, filled below.
#include <gtest/gtest.h>
TEST(WindowsPlatform, Builds) { SUCCEED(); }

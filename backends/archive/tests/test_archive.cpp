#include <gtest/gtest.h>
TEST(Archive, Builds) {}

/*
 * Tests that TRY unwraps a successful Result or returns its error from the enclosing function, so
 * quarter fails at the first odd half: 6 halves to 3, which fails.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace zelmar {
namespace {

Result<int> half(int n)
{
    if (n % 2 != 0)
        return fail("odd");
    return n / 2;
}

Result<int> quarter(int n)
{
    int h = TRY(half(n));
    return TRY(half(h));
}

TEST(Result, TryPassesErrorsUp)
{
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().text, "odd");
    EXPECT_EQ(quarter(7).error().text, "odd");
}

}  // namespace
}  // namespace zelmar

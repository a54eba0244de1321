#include <gtest/gtest.h>

#include <cstring>

#include "net/text.h"

TEST(CopyTextCut, FitsWhole)
{
    char buf[8];
    CopyTextCut(buf, sizeof(buf), "abc");
    EXPECT_STREQ(buf, "abc");
}

TEST(CopyTextCut, CutsAtCharacterBoundaryAndNeverOverruns)
{
    struct {
        char buf[5];
        char guard[4];
    } g;
    std::memset(g.guard, 'G', sizeof(g.guard));
    CopyTextCut(g.buf, sizeof(g.buf), "aネb");     // 'a' + 3 bytes + 'b' = 5 bytes: does not fit
    EXPECT_STREQ(g.buf, "aネ");
    CopyTextCut(g.buf, sizeof(g.buf), "abネ");     // the character would straddle the end
    EXPECT_STREQ(g.buf, "ab");
    EXPECT_EQ(std::memcmp(g.guard, "GGGG", 4), 0);
}

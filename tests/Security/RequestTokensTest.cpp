#include <gtest/gtest.h>

#include <string>

#include "Security/RequestTokens.h"

// A token checks only for the identity it was made for; it is 128 bits in hex, the same for
// the same identity within the process, and an empty identity or token never checks.
TEST(RequestTokens, ATokenChecksForItsIdentityOnly)
{
    std::string token = CRequestTokens::Make("admin:cookie-1");
    ASSERT_EQ(32u, token.size());
    EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(token, CRequestTokens::Make("admin:cookie-1"));
    EXPECT_TRUE(CRequestTokens::Check(token, "admin:cookie-1"));
    EXPECT_FALSE(CRequestTokens::Check(token, "admin:cookie-2"));
    EXPECT_FALSE(CRequestTokens::Check(token, "session:cookie-1"));
    EXPECT_FALSE(CRequestTokens::Check(token.substr(1), "admin:cookie-1"));
    EXPECT_FALSE(CRequestTokens::Check("", "admin:cookie-1"));
    EXPECT_TRUE(CRequestTokens::Make("").empty());
    EXPECT_FALSE(CRequestTokens::Check(CRequestTokens::Make(""), ""));
    EXPECT_TRUE(CRequestTokens::EqualInConstantTime("abc", "abc"));
    EXPECT_FALSE(CRequestTokens::EqualInConstantTime("abc", "abd"));
    EXPECT_FALSE(CRequestTokens::EqualInConstantTime("abc", "ab"));
}

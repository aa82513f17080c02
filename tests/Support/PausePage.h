#pragma once

// The page that answers a login refused by a pause: the sentence with its seconds as heading,
// and a reload to the login's own page when the pause ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pagetest
{

// The reply is a pause page whose heading begins with the sentence ("... paused for ") and
// whose reload goes to the target after the seconds it names (1 to 60).
inline void ExpectPausePage(const std::string& reply, const std::string& sentence, const std::string& target)
{
    auto has = [&reply](const std::string& part) { return reply.find(part) != std::string::npos; };
    EXPECT_TRUE(has("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(has("<title>Login Paused</title>")) << reply;
    size_t at = reply.find("<h1>" + sentence);
    ASSERT_NE(std::string::npos, at) << reply;
    int left = std::atoi(reply.c_str() + at + 4 + sentence.size());
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 60);
    EXPECT_TRUE(has("<h1>" + sentence + std::to_string(left) + " seconds.</h1>")) << reply;
    EXPECT_TRUE(has("content='" + std::to_string(left) + ";url=" + target + "'")) << reply;
}

} // namespace pagetest

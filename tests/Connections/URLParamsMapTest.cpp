#include "Connections/URLParamsMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(URLParamsMap, FromBuffer)
{
    struct SCase
    {
        std::string m_sText;
        int m_iLength; // -1: the whole text
        std::vector<std::pair<std::string, std::string>> m_vPresent;
        std::vector<std::string> m_vAbsent;
    };
    const SCase cases[] = {
        {"a=1&b=2", -1, {{"a", "1"}, {"b", "2"}}, {}},
        {"a=1&a=2", -1, {{"a", "1"}}, {}}, // the first occurrence wins
        {"=x&b&c=", -1, {{"c", ""}}, {"", "b"}},
        {"a+b=c%20d%3D%26&e=%zz%4", -1, {{"a b", "c d=&"}, {"e", "%zz%4"}}, {"a+b"}},
        {"&&a=1&&", -1, {{"a", "1"}}, {""}},
        {"k=v=w", -1, {{"k", "v=w"}}, {}},
        {"a=1&b=2", 3, {{"a", "1"}}, {"b"}}, // stops at the length
        {"a=12", 3, {{"a", "1"}}, {}},
        {"%41=%42", -1, {{"A", "B"}}, {}},
        {"", -1, {}, {""}},
    };
    for (const SCase& c : cases)
    {
        CURLParamsMap map;
        map.FromBuffer(c.m_sText.c_str(), c.m_iLength < 0 ? int(c.m_sText.size()) : c.m_iLength);
        for (const auto& p : c.m_vPresent)
        {
            std::string value;
            EXPECT_TRUE(map.GetParam(p.first.c_str(), value)) << c.m_sText << ": " << p.first;
            EXPECT_EQ(p.second, value) << c.m_sText << ": " << p.first;
        }
        for (const std::string& name : c.m_vAbsent)
        {
            std::string value;
            EXPECT_FALSE(map.GetParam(name.c_str(), value)) << c.m_sText << ": " << name;
        }
    }
}

TEST(URLParamsMap, EarlierEntriesStay)
{
    CURLParamsMap map;
    map.FromBuffer("a=1", 3);
    map.FromBuffer("a=2&b=3", 7);
    map.FromBuffer(nullptr, 5);
    EXPECT_EQ(1, map.GetParamInt("a", 0));
    EXPECT_EQ(3, map.GetParamInt("b", 0));
}
} // namespace

/*
 * Checks how a cookie header becomes name-to-value entries and how those entries are read back as
 * text, int or bool. A small subclass opens the protected map, so tests can either plant values
 * directly or parse a header and compare the whole result. The typed lookups run from tables, with
 * the default chosen so that falling back to it by mistake shows up.
 */
#include "Runtime/BasicStringsMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

namespace
{
// Exposes the entries so that a test can set values and see the whole map.
class CTestStringsMap : public CBasicStringsMap
{
public:
    // Overwrites an existing entry, unlike the cookie parser, which keeps the value already there.
    void Set(const std::string& name, const std::string& value) { m_mapStrings[name] = value; }
    const std::map<std::string, std::string>& Entries() const { return m_mapStrings; }
};

std::map<std::string, std::string> ParseCookies(const char* header)
{
    CTestStringsMap map;
    map.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
    return map.Entries();
}

TEST(BasicStringsMap, CookieHeaders)
{
    struct SCase
    {
        const char* m_pszHeader;
        std::map<std::string, std::string> m_mapExpected;
    };
    // A pair splits at its first '=', so "usid=x=y" gives "x=y". Of two equal names the first
    // wins, and a piece without a name or without '=' is dropped.
    const SCase cases[] = {
        {"sid=abc; usid=x=y;  theme=", {{"sid", "abc"}, {"usid", "x=y"}, {"theme", ""}}},
        {"a=1; a=2", {{"a", "1"}}},
        {"=v; flag; b=2", {{"b", "2"}}},
        {"", {}},
        {";;; ", {}},
        // Nothing is trimmed, unquoted or decoded; only spaces before a name are skipped.
        {"k=\"q v\" ; n=%41", {{"k", "\"q v\" "}, {"n", "%41"}}},
        {"\tk=v", {{"\tk", "v"}}},
        {"Name=1; name=2", {{"Name", "1"}, {"name", "2"}}},
        {"last=end;", {{"last", "end"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseCookies(c.m_pszHeader), c.m_mapExpected) << c.m_pszHeader;
}

TEST(BasicStringsMap, CookieHeaderReadsOnlyTheGivenLengthAndKeepsPresentValues)
{
    CTestStringsMap map;
    map.Set("sid", "old");
    const char header[] = {'s', 'i', 'd', '=', 'n', 'e', 'w', ';', 'a', '=', 'b', 'c'};
    // Eleven bytes end at 'b', so a parser that ran on to the last byte would store "bc".
    map.FromCookieHeader(header, 11); // no NUL, and the last byte lies beyond the length
    EXPECT_EQ(map.Entries(), (std::map<std::string, std::string>{{"sid", "old"}, {"a", "b"}}));
}

TEST(BasicStringsMap, GetParam)
{
    CTestStringsMap map;
    map.Set("name", "value");
    map.Set("empty", "");
    std::string value = "untouched";
    EXPECT_FALSE(map.GetParam("Name", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(map.GetParam("name", value));
    EXPECT_EQ(value, "value");
    EXPECT_TRUE(map.GetParam("empty", value));
    EXPECT_EQ(value, "");
}

TEST(BasicStringsMap, GetParamInt)
{
    struct SCase
    {
        const char* m_pszValue;
        int m_iResult;
    };
    // A leading '#' selects hexadecimal, so "#1A" gives 26. Otherwise decimal digits are read up
    // to the first other character, which is why "0x10" gives 0.
    const SCase cases[] = {
        {"#1A", 26},          {"#FF0000", 0xFF0000}, {"12px", 12},          {"px", 0},
        {"", 0},              {"  -7", -7},          {"+15", 15},           {"#", 0},
        {"#zz", 0},           {"0x10", 0},           {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        // Beyond 32 bits the value is held at the int limits.
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"#FFFFFFFF", INT_MAX},
    };
    for (const auto& c : cases)
    {
        CTestStringsMap map;
        map.Set("p", c.m_pszValue);
        // No expected result equals -42: a present value without digits gives 0, not the default.
        EXPECT_EQ(map.GetParamInt("p", -42), c.m_iResult) << "'" << c.m_pszValue << "'";
    }
    CTestStringsMap map;
    EXPECT_EQ(map.GetParamInt("missing", -42), -42);
}

TEST(BasicStringsMap, GetParamBool)
{
    struct SCase
    {
        const char* m_pszValue;
        bool m_bResult;
    };
    const SCase cases[] = {{"yes", true},  {"True", true},  {"t", true},    {"Y", true},
                           {"1", false},   {"", false},     {"on", false},  {" true", false}};
    for (const auto& c : cases)
    {
        CTestStringsMap map;
        map.Set("p", c.m_pszValue);
        // The default is the opposite of the expected result, so a present value that fell back to
        // it would fail.
        EXPECT_EQ(map.GetParamBool("p", !c.m_bResult), c.m_bResult) << "'" << c.m_pszValue << "'";
    }
    CTestStringsMap map;
    EXPECT_TRUE(map.GetParamBool("missing", true));
    EXPECT_FALSE(map.GetParamBool("missing", false));
}
} // namespace

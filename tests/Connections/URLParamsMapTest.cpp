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
        {"x&=5&y=", -1, {{"y", ""}}, {"x", ""}},
        {"a=1&b=2&a=3", -1, {{"a", "1"}, {"b", "2"}}, {}},
        {"w=caf%C3%A9+au+lait&t=50%", -1, {{"w", "caf\xC3\xA9 au lait"}, {"t", "50%"}}, {}},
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
TEST(URLParamsMap, ToStringAppendsTheEncodedPairsInNameOrder)
{
    struct SCase
    {
        std::string m_sQuery; // read with FromBuffer
        std::string m_sBefore;
        std::string m_sAfter;
    };
    const SCase cases[] = {
        {"b=x+y&a=1/2", "", "a=1/2&b=x%20y"},
        {"", "kept", "kept"},
        {"q=a%26b%3Dc", "?", "?q=a%26b%3Dc"},
        {"%C3%A9t%C3%A9=-._~", "", "%C3%A9t%C3%A9=-._%7E"},
    };
    for (const SCase& c : cases)
    {
        CURLParamsMap map;
        map.FromBuffer(c.m_sQuery.c_str(), int(c.m_sQuery.size()));
        std::string out = c.m_sBefore;
        map.ToString(out);
        EXPECT_EQ(c.m_sAfter, out) << c.m_sQuery;
        // What ToString writes reads back into the same pairs.
        CURLParamsMap again;
        again.FromBuffer(out.c_str() + c.m_sBefore.size(), int(out.size() - c.m_sBefore.size()));
        std::string twice;
        again.ToString(twice);
        EXPECT_EQ(c.m_sAfter.substr(c.m_sBefore.size()), twice) << c.m_sQuery;
    }
}
} // namespace

// The secrets of a request target are hidden, each as the server reads it; the rest stays.
TEST(HideTargetSecrets, PasswordsOfEveryFormAreHidden)
{
    const struct
    {
        const char* m_pszTarget;
        const char* m_pszShown;
    } cases[] = {
        {"/user_menu?username=alice&password=pw", "/user_menu?username=alice&password=***"},
        {"/x?pass%77ord=pw&a=1", "/x?pass%77ord=***&a=1"},
        {"/stream/device_5_camera_1.flv?up=alice,pw", "/stream/device_5_camera_1.flv?up=alice,***"},
        {"/s.flv?a=1&up=al%20ice%2Cp,w&b=2", "/s.flv?a=1&up=al%20ice,***&b=2"},
        {"/s.flv?u%70=alice,pw", "/s.flv?u%70=alice,***"},
        // Only a comma after the name's first character parts the two.
        {"/s.flv?up=,alice", "/s.flv?up=,alice"},
        {"/s.flv?up=,a,pw", "/s.flv?up=%2Ca,***"},
        {"/s.flv?up=alice", "/s.flv?up=alice"},
        {"http://alice:pw@127.0.0.1:12654/user_menu", "http://alice:***@127.0.0.1:12654/user_menu"},
        {"rtsp://alice:p@ss@host/live?x=1", "rtsp://alice:***@host/live?x=1"},
        {"rtsp://alice@host/live", "rtsp://alice@host/live"},
        {"rtsp://host/live?next=a:b@c", "rtsp://host/live?next=a:b@c"},
        {"/path/http://a:b@c", "/path/http://a:b@c"},
        {"/plain", "/plain"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m_pszShown, mu::HideTargetSecrets(c.m_pszTarget)) << c.m_pszTarget;
}

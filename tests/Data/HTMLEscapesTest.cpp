/*
 * Runs a table of texts through the HTML, URL and JavaScript escapers and compares each result
 * with a literal, then sends a short text through each wide-string overload.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/HTMLEscapes.h"

// Each escape leaves nothing that could end its context: a tag, an attribute, a URL part or a
// JavaScript string.
TEST(HTMLEscapes, EachContextGetsItsEscape)
{
    struct
    {
        // A std::string rather than a pointer, so a text can hold a zero byte: the row built with
        // length 6 keeps the bytes after the zero.
        std::string m_sText;
        const char* m_pszHTML;
        const char* m_pszURL;
        const char* m_pszJavaScript;
    } cases[] = {
        {"plain Text-1.2_x", "plain Text-1.2_x", "plain%20Text-1.2_x", "plain Text-1.2_x"},
        {"<script>'\"&", "&lt;script&gt;&#39;&quot;&amp;", "%3Cscript%3E%27%22%26", "\\x3Cscript\\x3E\\x27\\x22\\x26"},
        {"</script>", "&lt;/script&gt;", "%3C%2Fscript%3E", "\\x3C\\x2Fscript\\x3E"},
        {"a=b&c?d#e", "a=b&amp;c?d#e", "a%3Db%26c%3Fd%23e", "a\\x3Db\\x26c\\x3Fd\\x23e"},
        {std::string("x\0y\x01\tz", 6), "xy\tz", "x%00y%01%09z", "x\\x00y\\x01\\x09z"},
        {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC", "\\xE9\\u20AC"},
        {"\\\n", "\\\n", "%5C%0A", "\\x5C\\x0A"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.m_pszHTML, mu::HTMLText(c.m_sText)) << c.m_sText;
        EXPECT_EQ(c.m_pszURL, mu::URLComponent(c.m_sText)) << c.m_sText;
        EXPECT_EQ(c.m_pszJavaScript, mu::JavaScriptString(c.m_sText)) << c.m_sText;
    }
    EXPECT_EQ("&lt;&#39;", mu::HTMLText(std::wstring(L"<'")));
    // U+1F600 needs four UTF-8 bytes in a URL, but two UTF-16 halves, D83D and DE00, in
    // JavaScript.
    EXPECT_EQ("%F0%9F%98%80", mu::URLComponent(std::wstring(L"\U0001F600")));
    EXPECT_EQ("\\uD83D\\uDE00", mu::JavaScriptString(std::wstring(L"\U0001F600")));
}

/*
 * Checks functions that search text and raw buffers, validate and clean names, match and score
 * words, and read separated numbers such as versions and IP masks. Results come back as pointers,
 * offsets or counts, and the tests fix what each form reports when nothing is found. Tables hold
 * most cases, and the number readers are run on narrow and wide text. The tests are independent,
 * though within a test an output array is sometimes reused to show which slots a call left alone.
 */
#include "Runtime/TextSearch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
TEST(TextSearch, FindNextOf)
{
    const wchar_t* text = L"  \tab c";
    // The last argument turns the search round: true finds the first character outside the set,
    // here the 'a' after two blanks and a tab.
    EXPECT_EQ(mu::FindNextOf(text, L" \t", true), text + 3);
    EXPECT_EQ(mu::FindNextOf(text, L"c", false), text + 6);
    EXPECT_EQ(mu::FindNextOf(text, L"xyz", false), nullptr);
    // When no character qualifies the result is null, not a pointer to the terminator.
    EXPECT_EQ(mu::FindNextOf(L"   ", L" ", true), nullptr);
    EXPECT_EQ(mu::FindNextOf(L"", L" ", true), nullptr);
}

TEST(TextSearch, FindTokenInBuffer)
{
    struct SCase
    {
        const char* m_pszBuffer;
        int m_iLength;
        const char* m_pszToken;
        int m_iTokenLength;
        int m_iResult;
    };
    // The lengths rule, not terminators: "bc" is found in the first 5 characters of "abcabc"
    // because its match ends at index 2. An empty token matches at 0, and a negative length on
    // either side gives -1.
    const SCase cases[] = {
        {"abcabc", 6, "ca", 2, 2},
        {"abcabc", 6, "abc", 3, 0},
        {"abc", 3, "abcd", 4, -1},
        {"abc", 3, "x", 1, -1},
        {"abc", 3, "", 0, 0},
        {"abc", -1, "a", 1, -1},
        {"abc", 3, "a", -1, -1},
        {"abcabc", 5, "bc", 2, 1},
        {"abcabc", 5, "abc", 3, 0},
        {"xxabc", 4, "abc", 3, -1}, // the token runs past the given length
    };
    for (const auto& c : cases)
        EXPECT_EQ(mu::FindTokenInBuffer(c.m_pszBuffer, c.m_iLength, c.m_pszToken, c.m_iTokenLength),
                  c.m_iResult)
            << c.m_pszBuffer << " / " << c.m_pszToken;

    // Binary data with embedded zero bytes.
    const unsigned char data[] = {0, 1, 0, 0, 2, 0, 0, 2};
    const unsigned char token[] = {0, 0, 2};
    // The token lies at offsets 2 and 5, and the first is reported. A comparison that stopped at
    // zero bytes could not tell these places from offset 0.
    EXPECT_EQ(mu::FindTokenInBuffer(data, sizeof(data), token, sizeof(token)), 2);
}

TEST(TextSearch, FindTokensInBuffer)
{
    // The -1 marks show which slots a call has written.
    int offsets[5] = {-1, -1, -1, -1, -1};
    // Matches do not overlap: after the one at 0 the search goes on at 2, so "aaaa" holds two and
    // not three.
    EXPECT_EQ(mu::FindTokensInBuffer("aaaa", 4, "aa", 2, offsets, 5), 2);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_EQ(offsets[1], 2);
    EXPECT_EQ(offsets[2], -1);

    // A third match exists at offset 6, but the room is 2. The count returned is of stored
    // offsets, not of all matches.
    EXPECT_EQ(mu::FindTokensInBuffer("\r\nx\r\ny\r\n", 8, "\r\n", 2, offsets, 2), 2);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_EQ(offsets[1], 3);
    EXPECT_EQ(offsets[2], -1); // never more than the room given

    EXPECT_EQ(mu::FindTokensInBuffer("abc", 3, "b", 1, offsets, 0), 0);
    EXPECT_EQ(mu::FindTokensInBuffer("ab", 2, "abc", 3, offsets, 5), 0);
    EXPECT_EQ(mu::FindTokensInBuffer("abc", 3, "x", 1, offsets, 5), 0);
    // An empty token counts as no match here, although FindTokenInBuffer reports it at 0. It has
    // no length by which a repeated search could move on.
    EXPECT_EQ(mu::FindTokensInBuffer("abc", 3, "", 0, offsets, 5), 0);
}

TEST(TextSearch, FindFirstOfAndNotOfChars)
{
    const char* text = "name=value;x";
    // Position in the text decides, not order in the set: '=' at 4 wins although ';' is listed
    // first.
    EXPECT_EQ(mu::FindFirstOfChars(text, 12, ";=", 2), text + 4);
    EXPECT_EQ(mu::FindFirstOfChars(text, 4, ";=", 2), nullptr); // beyond the length
    EXPECT_EQ(mu::FindFirstOfChars(text, 12, "", 0), nullptr);
    EXPECT_EQ(mu::FindFirstNotOfChars(text, 12, "aemn", 4), text + 4);
    EXPECT_EQ(mu::FindFirstNotOfChars(text, 4, "aemn", 4), nullptr);
    EXPECT_EQ(mu::FindFirstNotOfChars(text, 0, "aemn", 4), nullptr);
    // With an empty set every character is outside it, so the first one is returned; the opposite
    // search above finds nothing.
    EXPECT_EQ(mu::FindFirstNotOfChars(text, 12, "", 0), text);

    const wchar_t* wide = L"\u00e9t\u00e9 x";
    EXPECT_EQ(mu::FindFirstOfChars(wide, 5, L" x", 2), wide + 3);
    EXPECT_EQ(mu::FindFirstNotOfChars(wide, 5, L"\u00e9", 1), wide + 1);
    EXPECT_EQ(mu::FindFirstNotOfChars(wide, 5, L"", 0), wide);
}

TEST(TextSearch, GetNextLineLength)
{
    // Line starts are at 0, 7 and 14, and the text has 18 characters. The length runs from the
    // given offset to the next CR, LF or end of text, so an offset on a break gives 0, and so does
    // one at or beyond the end.
    std::string text = "first\r\nsecond\nlast";
    EXPECT_EQ(mu::GetNextLineLength(text, 0), 5);
    EXPECT_EQ(mu::GetNextLineLength(text, 5), 0);
    EXPECT_EQ(mu::GetNextLineLength(text, 7), 6);
    EXPECT_EQ(mu::GetNextLineLength(text, 14), 4);
    EXPECT_EQ(mu::GetNextLineLength(text, 18), 0);
    EXPECT_EQ(mu::GetNextLineLength(text, 100), 0);
    // A lone CR ends a line too, and counting starts in the middle of it.
    EXPECT_EQ(mu::GetNextLineLength(std::wstring(L"ab\rc"), 1), 1);
}

TEST(TextSearch, FindCharPositions)
{
    int positions[3] = {-1, -1, -1};
    // The fourth argument is the room in the array: the third dot, at 5, is neither stored nor
    // counted.
    EXPECT_EQ(mu::FindCharPositions("a.b.c.d", 7, '.', 2, positions), 2);
    EXPECT_EQ(positions[0], 1);
    EXPECT_EQ(positions[1], 3);
    EXPECT_EQ(positions[2], -1);
    EXPECT_EQ(mu::FindCharPositions("a.b", 3, '.', 0, positions), 0);
    EXPECT_EQ(mu::FindCharPositions("a.b", 0, '.', 3, positions), 0);
    EXPECT_EQ(mu::FindCharPositions(L"x:y:", 4, L':', 3, positions), 2);
    EXPECT_EQ(positions[1], 3);
}

TEST(TextSearch, FindStringPrefix)
{
    // The null entry ends the list, so it has to stay last. Order matters as well: "GET /" fits
    // both "GET " and "GE", and the lower index is returned.
    const wchar_t* prefixes[] = {L"GET ", L"POST ", L"GE", nullptr};
    EXPECT_EQ(mu::FindStringPrefix(L"POST /x", prefixes), 1);
    EXPECT_EQ(mu::FindStringPrefix(L"GET /", prefixes), 0);
    EXPECT_EQ(mu::FindStringPrefix(L"GEX", prefixes), 2);
    EXPECT_EQ(mu::FindStringPrefix(L"get /", prefixes), -1); // case-sensitive
    EXPECT_EQ(mu::FindStringPrefix(L"G", prefixes), -1);
}

TEST(TextSearch, IsNameValid)
{
    struct SCase
    {
        const wchar_t* m_pszName;
        bool m_bValid;
    };
    // A blank is refused at the front but accepted inside and at the end. Among the high codes
    // U+007F and U+0080 are refused, while U+0081 is already accepted.
    const SCase cases[] = {
        {L"My camera-2.b_c", true}, {L"cam\u00e9ra", true},   {L"a\u0081b", true},
        {L" cam", false},          {L"a/b", false},          {L"a:b", false},
        {L"a;b", false},           {L"a[b", false},          {L"a!b", false},
        {L"a,b", false},           {L"a@b", false},          {L"a^b", false},
        {L"a`b", false},           {L"a{b", false},          {L"a\u007fb", false},
        {L"a\u0080b", false},      {L"a\tb", false},         {L"trailing ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mu::IsNameValid(c.m_pszName, false), c.m_bValid) << c.m_pszName;
    // The second argument alone decides whether an empty name passes.
    EXPECT_FALSE(mu::IsNameValid(L"", false));
    EXPECT_TRUE(mu::IsNameValid(L"", true));
}

TEST(TextSearch, ReplaceCharsForIdentifierAndFileName)
{
    std::wstring text = L"a-b c.d/\u00e9";
    mu::ReplaceCharsForIdentifier(text);
    EXPECT_EQ(text, L"a_b_c_d_\u00e9");

    // The border is the same as for names: U+0080 is replaced and U+0081 stays.
    text = L"x\u0080y:z\u0081";
    mu::ReplaceCharsForFileName(text);
    EXPECT_EQ(text, L"x_y_z\u0081");
}

TEST(WordMatching, IsUnicodeWordSep)
{
    const wchar_t separators[] = {L' ', L'-', L'\'', L'_', L'\u00bf', L'\u2019', L'\u201e', L'\uf004', L'\uf030'};
    for (wchar_t c : separators)
        EXPECT_TRUE(mu::IsUnicodeWordSep(c)) << static_cast<int>(c);
    // Several of these are direct neighbours of separators above and mark the range ends: U+00C0
    // after U+00BF, U+2018 before U+2019, U+201F after U+201E, U+F003 before U+F004 and U+F031
    // after U+F030.
    const wchar_t letters[] = {L'a', L'Z', L'0', L'\u00c0', L'\u2018', L'\u201f', L'\uf003', L'\uf031'};
    for (wchar_t c : letters)
        EXPECT_FALSE(mu::IsUnicodeWordSep(c)) << static_cast<int>(c);
}

TEST(WordMatching, SearchMatchString)
{
    struct SCase
    {
        const wchar_t* m_pszText;
        const wchar_t* m_pszWord;
        bool m_bMatch;
    };
    // The word must have a separator or an end of the text on both sides, whatever the letter
    // case. The arguments cannot be swapped: the second is looked for in the first.
    const SCase cases[] = {
        {L"Front Door camera", L"door", true},
        {L"Frontdoor camera", L"door", false},
        {L"door", L"front door", false},
        {L"Cam\u2019s door", L"cam", true},
        {L"doorbell and door", L"door", true}, // a later occurrence matches
        {L"doors", L"door", false},
        {L"DOOR", L"door", true},
        {L"door-2", L"door", true},
        {L"caf\u00e9 door", L"caf", false}, // letters above U+00C0 belong to the word
        {L"x_door", L"door", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mu::SearchMatchString(c.m_pszText, c.m_pszWord), c.m_bMatch)
            << c.m_pszText << " / " << c.m_pszWord;
}

TEST(WordMatching, SplitWordsAppends)
{
    // The existing entry must survive, since words are added to the vector and it is not cleared.
    std::vector<std::wstring> words = {L"kept"};
    // U+00E9 splits "front" from "door" here, although SearchMatchString treats the same letter as
    // part of a word. Digits stay in words, as "01" shows.
    mu::SplitWords(L"  Cam-01, front\u00e9door!", words);
    EXPECT_EQ(words, (std::vector<std::wstring>{L"kept", L"Cam", L"01", L"front", L"door"}));
    mu::SplitWords(L" ,;", words);
    EXPECT_EQ(words.size(), 5u);
}

TEST(WordMatching, CompareSearchWords)
{
    struct SCase
    {
        const wchar_t* m_pszA;
        const wchar_t* m_pszB;
        double m_dScore;
    };
    // Two words score their common start divided by the longer length: "camera" and "cam" give 3 /
    // 6. The pair scores are summed, multiplied by the number of pairs and divided by the larger
    // word count, so two full matches out of two give 2 x 2 / 2 = 2, and three give 3.
    const SCase cases[] = {
        {L"front door", L"door front", 2.0},
        {L"abc", L"xyz", 0.0},
        {L"camera", L"cam", 0.5},
        {L"Camera", L"cAM", 0.5},
        {L"door", L"door", 1.0},
        {L"a b c", L"a b c", 3.0},
        {L"", L"door", 0.0},
        {L"door", L" - ", 0.0},
        // One taken match of 1 out of two words on the larger side: 1 x 1 / 2.
        {L"door", L"door front", 0.5},
        // "dog" takes one of its tied 2/3 pairings, "door" the 0.5 one left over.
        {L"door dog", L"dot do", (0.5 + 2.0 / 3.0) * 2 / 2},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(mu::CompareSearchWords(c.m_pszA, c.m_pszB), c.m_dScore)
            << c.m_pszA << " / " << c.m_pszB;
}

TEST(SeparatedNumbers, GetSeparatedDecimalBytes)
{
    struct SCase
    {
        const char* m_pszText;
        int m_iMaxCount;
        std::vector<int> m_vValues; // the counted values
    };
    // A value counts once a separator or the end of the text closes it. Any other character, an
    // empty field or a value over 255 stops the reading, and the unfinished value is dropped: "1.2
    // " keeps only the 1. Leading zeros do not mean octal, so "010" is 10.
    const SCase cases[] = {
        {"010.2", 4, {10, 2}},
        {"1..2", 4, {1}},
        {"192.168.1.20", 4, {192, 168, 1, 20}},
        {"1.2.3.4.5", 4, {1, 2, 3}}, // a separator on the last slot stops without counting
        {"255.256", 4, {255}},
        {"1.2 ", 4, {1}},
        {".1", 4, {}},
        {"1.", 4, {1}},
        {"", 4, {}},
        {"7", 1, {7}},
        {"7.8", 1, {}},
        {"000", 4, {0}},
        {"1.2", 0, {}},
    };
    for (const auto& c : cases)
    {
        // The fill value reveals writes beyond the allowed slots. Slots between the count and the
        // maximum are not checked, so callers should not rely on their content.
        unsigned char values[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int count = mu::GetSeparatedDecimalBytes(c.m_pszText, static_cast<int>(std::strlen(c.m_pszText)),
                                                 '.', values, c.m_iMaxCount);
        // This has to stop the test on a mismatch, because the loop below uses the count to index
        // the expected values.
        ASSERT_EQ(count, static_cast<int>(c.m_vValues.size())) << c.m_pszText;
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(values[i], c.m_vValues[i]) << c.m_pszText << " #" << i;
        for (int i = c.m_iMaxCount; i < 4; ++i)
            EXPECT_EQ(values[i], 0xEE) << "slot beyond the room written: " << c.m_pszText;
    }
}

TEST(SeparatedNumbers, LengthAndNulEndTheText)
{
    unsigned char values[4];
    // Length 4 cuts the text to "12.3", so the second value is 3 and not 34.
    EXPECT_EQ(mu::GetSeparatedDecimalBytes("12.34", 4, '.', values, 4), 2);
    EXPECT_EQ(values[1], 3);
    // The NUL ends the text before the given length does, and it closes the 12 like a normal end.
    EXPECT_EQ(mu::GetSeparatedDecimalBytes("12\0.34", 6, '.', values, 4), 1);
    EXPECT_EQ(values[0], 12);
    EXPECT_EQ(mu::GetSeparatedDecimalBytes("5:6", 3, ':', values, 4), 2);
}

TEST(SeparatedNumbers, WideFormJudgesWholeCodes)
{
    unsigned char values[4];
    // U+0131 and U+0661 (Arabic-Indic one) are not digits, and U+012E is not '.'.
    EXPECT_EQ(mu::GetSeparatedDecimalBytes(L"1.\u0131", 3, L'.', values, 4), 1);
    EXPECT_EQ(mu::GetSeparatedDecimalBytes(L"1.\u0661", 3, L'.', values, 4), 1);
    EXPECT_EQ(mu::GetSeparatedDecimalBytes(L"1\u012e2", 3, L'.', values, 4), 0);
    EXPECT_EQ(mu::GetSeparatedDecimalBytes(L"10.20", 5, L'.', values, 4), 2);
    EXPECT_EQ(values[1], 20);
}

TEST(SeparatedNumbers, VersionFromString)
{
    struct SCase
    {
        const char* m_pszText;
        int m_iVersion;
    };
    const SCase cases[] = {
        {"6.5.0.1", 0x06050001},
        {"6.5.0", -1},
        {"6.5.0.1.2", -1},
        {"6.5.0.256", -1},
        {"6.5.0.1 ", -1},
        {"0.0.0.0", 0},
        {"200.1.2.3", static_cast<int>(0xC8010203u)},
        {"1.2.3.", -1},
        {"", -1},
    };
    for (const auto& c : cases)
    {
        int length = static_cast<int>(std::strlen(c.m_pszText));
        EXPECT_EQ(mu::VersionFromString(c.m_pszText, length, '.'), c.m_iVersion) << c.m_pszText;
        std::wstring wide(c.m_pszText, c.m_pszText + length);
        EXPECT_EQ(mu::VersionFromString(wide.c_str(), length, L'.'), c.m_iVersion) << c.m_pszText;
    }
    EXPECT_EQ(mu::VersionFromString("6,5,0,1", 7, ','), 0x06050001);
}

TEST(SeparatedNumbers, GetIPAddressPrefixLength)
{
    struct SCase
    {
        const char* m_pszText;
        int m_iLength;
    };
    const SCase cases[] = {
        {"255.255.255.0", 24}, {"255.255.0.255", 16}, {"255.255.255.255", 32},
        {"255.0.255.255", 8},  {"0.0.0.0", 0},        {"255.255.240.0", 20},
        {"255.254.0.0", 15},   {"255.255", 16},       {"", 0},
        {"128.0.0.0", 1},      {"255.255.255.252", 30},
    };
    for (const auto& c : cases)
    {
        int length = static_cast<int>(std::strlen(c.m_pszText));
        EXPECT_EQ(mu::GetIPAddressPrefixLength(c.m_pszText, length, '.'), c.m_iLength) << c.m_pszText;
        std::wstring wide(c.m_pszText, c.m_pszText + length);
        EXPECT_EQ(mu::GetIPAddressPrefixLength(wide.c_str(), length, L'.'), c.m_iLength) << c.m_pszText;
    }
}
} // namespace

#include "Runtime/CharacterEncodings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

std::string HexOf(const std::string& bytes)
{
    std::string hex;
    mu::BufferToHex(bytes.data(), static_cast<int>(bytes.size()), mu::LC_UPPER, hex);
    return hex;
}

// ---- Wide text to UTF-8 ----

struct SEncodeCase
{
    std::vector<unsigned long> units;
    std::string utf8Hex;
};

const SEncodeCase kEncodeCases[] = {
    {{0x41}, "41"},
    {{0x00}, "00"},
    {{0x7F}, "7F"},
    {{0x80}, "C280"},
    {{0x7FF}, "DFBF"},
    {{0x800}, "E0A080"},
    {{0x20AC}, "E282AC"},
    {{0xFFFF}, "EFBFBF"},
    {{0x10000}, "F0908080"},
    {{0x1F600}, "F09F9880"},
    {{0x10FFFE}, "F48FBFBE"},
    // Above 0x10FFFE nothing is written.
    {{0x10FFFF}, ""},
    {{0x110000}, ""},
    {{0x61, 0x110000, 0x62}, "6162"},
    // A surrogate pair is one character; a lone or reversed half is dropped.
    {{0xD83D, 0xDE00}, "F09F9880"},
    {{0x61, 0xD800, 0x62}, "6162"},
    {{0xDC00}, ""},
    {{0xDE00, 0xD83D}, ""},
    {{0xD83D, 0xD83D, 0xDE00}, "F09F9880"},
    {{0xDBFF, 0xDFFF}, ""}, // U+10FFFF
};

void PrintTo(const SEncodeCase& c, std::ostream* os)
{
    *os << "UTF-8 " << (c.utf8Hex.empty() ? "(none)" : c.utf8Hex);
}

class EncodeTest : public ::testing::TestWithParam<SEncodeCase>
{
};

TEST_P(EncodeTest, WideForms)
{
    const SEncodeCase& c = GetParam();
    std::wstring wide;
    for (unsigned long u : c.units)
        wide.push_back(static_cast<wchar_t>(u));
    int count = static_cast<int>(wide.size());
    int expectedLength = static_cast<int>(c.utf8Hex.size() / 2);

    EXPECT_EQ(expectedLength, mu::GetConvertedStringLength(wide.data(), count));
    std::string out = "old";
    EXPECT_EQ(expectedLength, mu::ConvertString(wide.data(), count, out));
    EXPECT_EQ(c.utf8Hex, HexOf(out));
    EXPECT_EQ(c.utf8Hex, HexOf(mu::WideStringToNarrow(wide)));

    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(expectedLength, mu::ConvertString(wide.data(), count, buffer, sizeof(buffer)));
    EXPECT_EQ(c.utf8Hex, HexOf(std::string(buffer, expectedLength)));
    EXPECT_EQ('\0', buffer[expectedLength]);
}

TEST_P(EncodeTest, SixteenAndThirtyTwoBitForms)
{
    const SEncodeCase& c = GetParam();
    int count = static_cast<int>(c.units.size());
    int expectedLength = static_cast<int>(c.utf8Hex.size() / 2);
    char buffer[16];

    EXPECT_EQ(expectedLength, mu::GetConvertedStringLength32(c.units.data(), count));
    EXPECT_EQ(expectedLength, mu::ConvertString32(c.units.data(), count, buffer, sizeof(buffer)));
    EXPECT_EQ(c.utf8Hex, HexOf(std::string(buffer, expectedLength)));

    bool fits16 = true;
    std::vector<unsigned short> units16;
    for (unsigned long u : c.units)
    {
        fits16 = fits16 && u <= 0xFFFF;
        units16.push_back(static_cast<unsigned short>(u));
    }
    if (!fits16)
        return;
    EXPECT_EQ(expectedLength, mu::GetConvertedStringLength16(units16.data(), count));
    EXPECT_EQ(expectedLength, mu::ConvertString16(units16.data(), count, buffer, sizeof(buffer)));
    EXPECT_EQ(c.utf8Hex, HexOf(std::string(buffer, expectedLength)));
}

INSTANTIATE_TEST_SUITE_P(Table, EncodeTest, ::testing::ValuesIn(kEncodeCases));

TEST(CharacterEncodings, ThirtyTwoBitValuesBeyond32BitsAreDropped)
{
    // Must not be truncated to 'A'.
    const unsigned long units[] = {0x100000041UL, 0x42};
    char buffer[8];
    EXPECT_EQ(1, mu::GetConvertedStringLength32(units, 2));
    EXPECT_EQ(1, mu::ConvertString32(units, 2, buffer, sizeof(buffer)));
    EXPECT_STREQ("B", buffer);
}

struct SBufferCase
{
    std::wstring text;
    int size;
    std::string expected; // written bytes
    bool nul;             // a NUL follows them
};

TEST(CharacterEncodings, EncodeIntoBufferWritesWholeCharactersOnly)
{
    const SBufferCase cases[] = {
        {L"abcd", 4, "abcd", false},
        {L"abcd", 5, "abcd", true},
        {L"a\u00E9", 2, "a", true},
        {L"a\u00E9", 3, "a\xC3\xA9", false},
        {L"\u20AC", 3, "\xE2\x82\xAC", false},
        {L"\u20AC", 2, "", true},
        {L"\u20ACb", 3, "\xE2\x82\xAC", false},
        {L"a\U0001F600b", 4, "a", true},
        {L"a\U0001F600b", 5, "a\xF0\x9F\x98\x80", false},
        {L"abc", 0, "", false},
    };
    for (const SBufferCase& c : cases)
    {
        SCOPED_TRACE(c.size);
        char buffer[16];
        std::memset(buffer, 'x', sizeof(buffer));
        int n = mu::ConvertString(c.text.data(), static_cast<int>(c.text.size()), buffer, c.size);
        EXPECT_EQ(static_cast<int>(c.expected.size()), n);
        EXPECT_EQ(c.expected, std::string(buffer, n));
        EXPECT_EQ(c.nul ? '\0' : 'x', buffer[n]);
        for (int i = n + 1; i < static_cast<int>(sizeof(buffer)); ++i)
            ASSERT_EQ('x', buffer[i]) << "written past the result at " << i;
    }
}

// ---- UTF-8 to wide text ----

struct SDecodeCase
{
    const char* name;
    std::string bytes;
    std::wstring expected;
    int errorOffset; // -1: no error position
};

const SDecodeCase kDecodeCases[] = {
    {"ascii", "abc", L"abc", -1},
    {"embedded NUL", Bytes({0x61, 0x00, 0x62}), std::wstring(L"a\0b", 3), -1},
    {"two bytes lowest", Bytes({0xC2, 0x80}), L"\u0080", -1},
    {"two bytes highest", Bytes({0xDF, 0xBF}), L"\u07FF", -1},
    {"three bytes lowest", Bytes({0xE0, 0xA0, 0x80}), L"\u0800", -1},
    {"euro", Bytes({0xE2, 0x82, 0xAC}), L"\u20AC", -1},
    {"before surrogates", Bytes({0xED, 0x9F, 0xBF}), L"\uD7FF", -1},
    {"after surrogates", Bytes({0xEE, 0x80, 0x80}), L"\uE000", -1},
    {"three bytes highest", Bytes({0xEF, 0xBF, 0xBF}), L"\uFFFF", -1},
    {"four bytes lowest", Bytes({0xF0, 0x90, 0x80, 0x80}), L"\U00010000", -1},
    {"emoji", Bytes({0xF0, 0x9F, 0x98, 0x80}), L"\U0001F600", -1},
    {"four bytes highest", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), L"\U0010FFFF", -1},
    {"stray continuation as lead", Bytes({0x82, 0x80}), L"\u0080", -1},
    // Cut off by the end of the input: no error position.
    {"cut two", Bytes({0x61, 0xC3}), L"a", -1},
    {"cut three", Bytes({0x61, 0xE2, 0x82}), L"a", -1},
    {"cut four", Bytes({0x61, 0xF0, 0x9F, 0x98}), L"a", -1},
    // Not a continuation byte: the error points after the lead byte.
    {"bad second", Bytes({0x61, 0xC3, 0x41, 0x62}), L"a", 2},
    {"bad second of three", Bytes({0xE2, 0x41}), L"", 1},
    {"bad third of three", Bytes({0x61, 0xE2, 0x82, 0x41}), L"a", 2},
    {"bad fourth", Bytes({0xF0, 0x9F, 0x98, 0xC0}), L"", 1},
    // Overlong forms are refused.
    {"overlong slash", Bytes({0xC0, 0xAF}), L"", 1},
    {"overlong dot", Bytes({0x61, 0xC0, 0xAE, 0x62}), L"a", 2},
    {"overlong C1", Bytes({0xC1, 0xBF}), L"", 1},
    {"overlong three", Bytes({0xE0, 0x80, 0xAF}), L"", 1},
    {"overlong three highest", Bytes({0xE0, 0x9F, 0xBF}), L"", 1},
    {"overlong four", Bytes({0xF0, 0x80, 0x80, 0xAF}), L"", 1},
    {"overlong four highest", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), L"", 1},
    {"stray continuation slash", Bytes({0x80, 0xAF}), L"", 1},
    {"stray continuation dot", Bytes({0x2F, 0xA0, 0xAE}), L"/", 2},
    {"F8 lead slash", Bytes({0xF8, 0x80, 0x80, 0xAF}), L"", 1},
    // Surrogate code points are refused.
    {"first surrogate", Bytes({0xED, 0xA0, 0x80}), L"", 1},
    {"last surrogate", Bytes({0x61, 0xED, 0xBF, 0xBF}), L"a", 2},
    {"encoded pair", Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), L"", 1},
};

void PrintTo(const SDecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<SDecodeCase>
{
};

TEST_P(DecodeTest, StringForms)
{
    const SDecodeCase& c = GetParam();
    int length = static_cast<int>(c.bytes.size());
    std::wstring out = L"old";
    const char* error = c.bytes.data(); // must be reset
    EXPECT_EQ(static_cast<int>(c.expected.size()), mu::ConvertString(c.bytes.data(), length, out, &error));
    EXPECT_EQ(c.expected, out);
    if (c.errorOffset < 0)
        EXPECT_EQ(nullptr, error);
    else
        EXPECT_EQ(c.bytes.data() + c.errorOffset, error);

    std::wstring plain;
    EXPECT_EQ(static_cast<int>(c.expected.size()), mu::ConvertString(c.bytes.data(), length, plain));
    EXPECT_EQ(c.expected, plain);

    wchar_t buffer[8];
    EXPECT_EQ(static_cast<int>(c.expected.size()), mu::ConvertString(c.bytes.data(), length, buffer, 8));
    EXPECT_EQ(c.expected, std::wstring(buffer, c.expected.size()));
    EXPECT_EQ(L'\0', buffer[c.expected.size()]);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<SDecodeCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == ' ')
                                     ch = '_';
                             return name;
                         });

TEST(CharacterEncodings, DecodeIntoBufferStopsWhenFull)
{
    wchar_t buffer[6];
    for (wchar_t& w : buffer)
        w = L'x';
    EXPECT_EQ(2, mu::ConvertString("abcdef", 6, buffer, 3));
    EXPECT_EQ(std::wstring(L"ab"), std::wstring(buffer));
    EXPECT_EQ(L'x', buffer[3]);

    EXPECT_EQ(0, mu::ConvertString("abcdef", 6, buffer, 1));
    EXPECT_EQ(L'\0', buffer[0]);

    buffer[0] = L'x';
    EXPECT_EQ(0, mu::ConvertString("abcdef", 6, buffer, 0));
    EXPECT_EQ(L'x', buffer[0]);
}

TEST(CharacterEncodings, RoundTripAcrossStackAndHeapSizes)
{
    const std::wstring pieces[] = {L"a", L"\u00E9", L"\u20AC", L"\U0001F600", L"/"};
    std::mt19937 random(7);
    for (int length : {0, 1, 100, 248, 249, 250, 251, 333, 334, 999, 1000, 5000})
    {
        SCOPED_TRACE(length);
        std::wstring text;
        while (static_cast<int>(text.size()) < length)
            text += pieces[random() % 5];
        std::string utf8;
        int bytes = mu::ConvertString(text.data(), static_cast<int>(text.size()), utf8);
        ASSERT_EQ(static_cast<int>(utf8.size()), bytes);
        ASSERT_EQ(mu::GetConvertedStringLength(text.data(), static_cast<int>(text.size())), bytes);
        std::wstring back;
        const char* error = nullptr;
        EXPECT_EQ(static_cast<int>(text.size()), mu::ConvertString(utf8.data(), bytes, back, &error));
        EXPECT_EQ(text, back);
        EXPECT_EQ(nullptr, error);
    }
}

TEST(CharacterEncodings, SurrogatePairFromEscapesSurvivesRoundTrip)
{
    // A pair kept as two wide characters (JSON escapes, UTF-16 files) is written as one
    // character, so that reading the text back does not stop there.
    std::wstring text = L"x";
    text.push_back(static_cast<wchar_t>(0xD83D));
    text.push_back(static_cast<wchar_t>(0xDE00));
    text += L"y";
    std::string utf8 = mu::WideStringToNarrow(text);
    std::wstring back;
    mu::ConvertString(utf8.data(), static_cast<int>(utf8.size()), back);
    EXPECT_EQ(std::wstring(L"x\U0001F600y"), back);
}

// ---- Hexadecimal ----

TEST(CharacterEncodings, BufferToHexForms)
{
    const unsigned char bytes[] = {0x0A, 0xFF, 0x5C};
    std::string s;
    mu::BufferToHex(bytes, 2, mu::LC_UPPER, s);
    EXPECT_EQ("0AFF", s);
    mu::BufferToHex(bytes, 2, mu::LC_LOWER, s);
    EXPECT_EQ("0aff", s);
    mu::BufferToHex(bytes, 2, static_cast<mu::ELetterCase>(0), s);
    EXPECT_EQ("0aff", s);
    mu::BufferToHexRev(bytes, 3, mu::LC_UPPER, s);
    EXPECT_EQ("5CFF0A", s);
    mu::BufferToHex(bytes, 0, mu::LC_UPPER, s);
    EXPECT_EQ("", s);

    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(6, mu::BufferToHex(bytes, 3, mu::LC_UPPER, buffer, 8));
    EXPECT_EQ("0AFF5Cxx", std::string(buffer, 8)); // no NUL
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(4, mu::BufferToHex(bytes, 3, mu::LC_UPPER, buffer, 5));
    EXPECT_EQ("0AFFxxxx", std::string(buffer, 8));
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(4, mu::BufferToHexRev(bytes, 3, mu::LC_LOWER, buffer, 4));
    EXPECT_EQ("5cffxxxx", std::string(buffer, 8));
    EXPECT_EQ(0, mu::BufferToHex(bytes, -1, mu::LC_UPPER, buffer, 8));
}

TEST(CharacterEncodings, HexDigits)
{
    const struct
    {
        char c;
        int value;
    } digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                  {'G', -1}, {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}};
    for (const auto& d : digits)
    {
        EXPECT_EQ(d.value, mu::HexCharToInt(d.c)) << d.c;
        EXPECT_EQ(d.value, mu::HexCharToInt(static_cast<wchar_t>(d.c))) << d.c;
    }
    EXPECT_EQ(-1, mu::HexCharToInt(static_cast<wchar_t>(0x141))); // not 'A'
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(v, mu::HexCharToInt(mu::IntToHexChar(v)));
    EXPECT_EQ('A', mu::IntToHexChar(10));
    EXPECT_EQ('\0', mu::IntToHexChar(16));
    EXPECT_EQ('\0', mu::IntToHexChar(-1));
}

TEST(CharacterEncodings, HexCharsToInt)
{
    EXPECT_EQ(0x1F, mu::HexTwoCharsToInt("1f"));
    EXPECT_EQ(0xA0, mu::HexTwoCharsToInt(L"A0z"));
    EXPECT_EQ(-1, mu::HexTwoCharsToInt("g1"));
    EXPECT_EQ(-1, mu::HexTwoCharsToInt("1"));
    EXPECT_EQ(-1, mu::HexTwoCharsToInt(L"1g"));

    const struct
    {
        const char* text;
        int maxCount;
        int value;
    } cases[] = {
        {"1A2b", 4, 0x1A2B}, {"123", 2, 0x12}, {"12", 10, 0x12}, {"", 4, 0},
        {"1x", 2, -1},       {"x1", 0, 0},     {"FFFFFFFF", 8, -1}, {"7fffffff", 8, 0x7FFFFFFF},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value, mu::HexCharsToInt(c.text, c.maxCount)) << c.text;
        std::wstring wide(c.text, c.text + std::strlen(c.text));
        EXPECT_EQ(c.value, mu::HexCharsToInt(wide.c_str(), c.maxCount)) << c.text;
    }
}

TEST(CharacterEncodings, HexToBin)
{
    unsigned char out[8];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(2, mu::HexToBin("0aZZ", 4, out, sizeof(out)));
    EXPECT_EQ(0x0A, out[0]);
    EXPECT_EQ(0xFF, out[1]);
    EXPECT_EQ(0x55, out[2]);

    EXPECT_EQ(1, mu::HexToBin("0a1", 3, out, sizeof(out))); // odd last digit ignored
    EXPECT_EQ(0, mu::HexToBin("0", 1, out, sizeof(out)));

    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(2, mu::HexToBin("010203", 6, out, 2));
    EXPECT_EQ(0x02, out[1]);
    EXPECT_EQ(0x55, out[2]);

    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(2, mu::HexToBinRev("0102", 4, out, sizeof(out)));
    EXPECT_EQ(0x02, out[0]);
    EXPECT_EQ(0x01, out[1]);

    // A short output keeps the last pairs (the low-order bytes of a number).
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(2, mu::HexToBinRev("010203", 6, out, 2));
    EXPECT_EQ(0x03, out[0]);
    EXPECT_EQ(0x02, out[1]);
    EXPECT_EQ(0x55, out[2]);
}

TEST(CharacterEncodings, HexRoundTrip)
{
    std::mt19937 random(11);
    for (int length : {1, 2, 7, 64})
    {
        std::vector<unsigned char> bytes(length);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        for (mu::ELetterCase letterCase : {mu::LC_UPPER, mu::LC_LOWER})
        {
            std::string hex;
            mu::BufferToHex(bytes.data(), length, letterCase, hex);
            std::vector<unsigned char> back(length);
            EXPECT_EQ(length, mu::HexToBin(hex.data(), static_cast<int>(hex.size()), back.data(), length));
            EXPECT_EQ(bytes, back);

            mu::BufferToHexRev(bytes.data(), length, letterCase, hex);
            EXPECT_EQ(length, mu::HexToBinRev(hex.data(), static_cast<int>(hex.size()), back.data(), length));
            EXPECT_EQ(bytes, back);
        }
    }
}

// ---- Base64 ----

struct SBase64Case
{
    std::string data;
    std::string text;
};

TEST(CharacterEncodings, Base64EncodeTable)
{
    const SBase64Case cases[] = {
        {"", ""},         {"a", "YQ=="},        {"ab", "YWI="},       {"abc", "YWJj"},
        {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"}, {Bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
        {Bytes({0x00}), "AA=="},
    };
    for (const SBase64Case& c : cases)
    {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(c.data.data());
        unsigned length = static_cast<unsigned>(c.data.size());
        char out[16];
        std::memset(out, 'x', sizeof(out));
        EXPECT_EQ(c.text.size(), mu::base64_encode(data, length, out, sizeof(out)));
        EXPECT_STREQ(c.text.c_str(), out);

        wchar_t wide[16];
        EXPECT_EQ(c.text.size(), mu::base64_encode(data, length, wide, 16));
        EXPECT_EQ(std::wstring(c.text.begin(), c.text.end()), std::wstring(wide));
    }
}

TEST(CharacterEncodings, Base64EncodeStopsAtOutputSize)
{
    const unsigned char* abcd = reinterpret_cast<const unsigned char*>("abcd");
    const struct
    {
        unsigned outSize;
        const char* written;
        bool nul;
    } cases[] = {{6, "YWJjZA", false}, {5, "YWJjZ", false}, {8, "YWJjZA==", false}, {9, "YWJjZA==", true}, {0, "", false}};
    for (const auto& c : cases)
    {
        char out[12];
        std::memset(out, 'x', sizeof(out));
        unsigned n = mu::base64_encode(abcd, 4, out, c.outSize);
        EXPECT_EQ(std::strlen(c.written), n);
        EXPECT_EQ(std::string(c.written), std::string(out, n));
        EXPECT_EQ(c.nul ? '\0' : 'x', out[n]) << c.outSize;
    }
}

TEST(CharacterEncodings, Base64DecodeTable)
{
    const struct
    {
        std::string text;
        std::string data;
    } cases[] = {
        {"YQ", ""},              // a partial group is ignored
        {"YWJj", "abc"},
        {"YWJjZA", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YQ==YWI=", "aab"},     // padding inside the text does not end it
        {"Zm9vYmFy", "foobar"},
        {"+/+/", Bytes({0xFB, 0xFF, 0xBF})},
        {"=AAAYWJj", ""},        // an invalid first character ends the decoding
        {"Y=AAYWJj", "abc"},     // an invalid second character skips its group
        {"YW*jYWJj", "aabc"},    // an invalid third character: one byte, and no third
        {"YWJ*YWJj", "ababc"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        unsigned char out[16];
        std::memset(out, 0x55, sizeof(out));
        unsigned n = mu::base64_decode(c.text.data(), static_cast<unsigned>(c.text.size()), out, sizeof(out));
        EXPECT_EQ(c.data, std::string(reinterpret_cast<char*>(out), n));
        EXPECT_EQ(0, out[n]); // the zero byte that follows

        std::wstring wide(c.text.begin(), c.text.end());
        std::memset(out, 0x55, sizeof(out));
        n = mu::base64_decode(wide.data(), static_cast<unsigned>(wide.size()), out, sizeof(out));
        EXPECT_EQ(c.data, std::string(reinterpret_cast<char*>(out), n));
    }
}

TEST(CharacterEncodings, Base64DecodeLimits)
{
    unsigned char out[8];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(2u, mu::base64_decode("YWJjYWJj", 8, out, 2));
    EXPECT_EQ('a', out[0]);
    EXPECT_EQ('b', out[1]);
    EXPECT_EQ(0x55, out[2]);

    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(3u, mu::base64_decode("YWJj", 4, out, 3)); // exactly full: no zero byte
    EXPECT_EQ(0x55, out[3]);

    // A wide character is judged by its whole code: U+0141 is not 'A'.
    std::wstring wide = L"YWJj";
    wide[0] = static_cast<wchar_t>(0x141);
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(0u, mu::base64_decode(wide.data(), 4, out, sizeof(out)));
    EXPECT_EQ(0, out[0]);

    EXPECT_EQ(-1, mu::base64_charvalue('='));
    EXPECT_EQ(0, mu::base64_charvalue('A'));
    EXPECT_EQ(26, mu::base64_charvalue('a'));
    EXPECT_EQ(52, mu::base64_charvalue('0'));
    EXPECT_EQ(62, mu::base64_charvalue('+'));
    EXPECT_EQ(63, mu::base64_charvalue('/'));
    EXPECT_EQ(-1, mu::base64_charvalue('-'));
    EXPECT_EQ(-1, mu::base64_charvalue(static_cast<char>(0xC1)));
}

TEST(CharacterEncodings, Base64RoundTrip)
{
    std::mt19937 random(5);
    for (unsigned length = 0; length <= 40; ++length)
    {
        std::vector<unsigned char> bytes(length);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        char text[64];
        unsigned n = mu::base64_encode(bytes.data(), length, text, sizeof(text));
        EXPECT_EQ((length + 2) / 3 * 4, n);
        std::vector<unsigned char> back(length + 1);
        EXPECT_EQ(length, mu::base64_decode(text, n, back.data(), length + 1));
        back.resize(length);
        EXPECT_EQ(bytes, back);
    }
}

// ---- Hex dump ----

TEST(CharacterEncodings, HexDumpLines)
{
    const char* data = "ABCDEFGHIJKLMNOPQRST";
    char out[256];
    int n = mu::HexDump(data, 20, out, sizeof(out));
    std::string dump(out, n);
    ASSERT_EQ(static_cast<int>(std::strlen(out)), n);
    std::string first = "[0000]   41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50   ABCDEFGH IJKLMNOP\r\n";
    ASSERT_EQ(80u, first.size());
    std::string second = "[0010]   51 52 53 54 " + std::string(50 - 12, ' ') + "  QRST\r\n";
    EXPECT_EQ(first + second, dump);
}

TEST(CharacterEncodings, HexDumpTextColumnAndLimits)
{
    const unsigned char data[] = {'a', '.', ' ', 0x00, 0xFF, '9', 'z', '/'};
    char out[100];
    int n = mu::HexDump(data, 8, out, sizeof(out));
    EXPECT_EQ("[0000]   61 2E 20 00 FF 39 7A 2F   " + std::string(50 - 26, ' ') + "  a....9z. \r\n",
              std::string(out, n));

    const char* text = "ABCDEFGHIJKLMNOPQRST";
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(80, mu::HexDump(text, 20, out, 80)); // the second line does not fit
    EXPECT_EQ('x', out[80]);
    EXPECT_EQ(0, mu::HexDump(text, 20, out, 79));
    EXPECT_EQ(0, mu::HexDump(text, 0, out, sizeof(out)));
}

TEST(CharacterEncodings, HexDumpOffsetIsCutToFourCharacters)
{
    std::vector<unsigned char> data(0x10000 + 1, 'a');
    std::vector<char> out(0x1001 * 80 + 1);
    int n = mu::HexDump(data.data(), static_cast<int>(data.size()), out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(0x1000 * 80 + 64, n); // last line: one byte
    EXPECT_EQ(0, std::strncmp(out.data() + 0xFFF * 80, "[fff0]", 6));
    EXPECT_EQ(0, std::strncmp(out.data() + 0x1000 * 80, "[1000]   61 ", 12));
}

// ---- CRC-7 ----

TEST(CharacterEncodings, CRC7)
{
    EXPECT_EQ(0x75, mu::CalcCRC7(0, "123456789", 9));
    unsigned char partial = mu::CalcCRC7(0, "1234", 4);
    EXPECT_EQ(0x75, mu::CalcCRC7(partial, "56789", 5));
    // SD card commands: CMD0 ends with 0x95, CMD8 with argument 0x1AA with 0x87.
    const unsigned char cmd0[] = {0x40, 0x00, 0x00, 0x00, 0x00};
    const unsigned char cmd8[] = {0x48, 0x00, 0x00, 0x01, 0xAA};
    EXPECT_EQ(0x95, (mu::CalcCRC7(0, cmd0, 5) << 1) | 1);
    EXPECT_EQ(0x87, (mu::CalcCRC7(0, cmd8, 5) << 1) | 1);
    EXPECT_EQ(0, mu::CalcCRC7(0, "", 0));
}

} // namespace

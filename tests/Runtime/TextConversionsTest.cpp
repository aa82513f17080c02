/*
 * Checks exact results of the text conversion functions: bounded printf, numbers to text and back,
 * letter case, character classes, trimming and line-break replacement. Most tests walk a table of
 * literal cases, and many pass the same case through the narrow and the wide overload, with W
 * building the wide text from the narrow one. Output variables usually start with a wrong value,
 * so that a call which leaves its result unset is noticed. The tests share no state and can run in
 * any order.
 */
#include "Runtime/TextConversions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace
{

// Widens one char at a time without decoding, so the result is real text for ASCII only. Where
// char is signed, a byte such as 0xC2 becomes a sign-extended code, not U+00C2.
std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// ---- Bounded printf ----

TEST(TextConversions, SNPrintFNeverWritesPastTheBuffer)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // The full text "12345-abcd" has 10 characters, and that length is returned although only
    // "1234" and its terminator fit in 5.
    EXPECT_EQ(10, mu::SNPrintF(buffer, 5, "%d-%s", 12345, "abcd"));
    EXPECT_STREQ("1234", buffer);
    // Index 5 is the first byte outside the given size, so the fill must survive there.
    EXPECT_EQ('x', buffer[5]);

    EXPECT_EQ(3, mu::SNPrintF(buffer, sizeof(buffer), "%s", "abc"));
    EXPECT_STREQ("abc", buffer);

    // A zero or negative size writes nothing, not even a terminator, yet the needed length still
    // comes back. A negative size converted to unsigned would look like a huge buffer.
    buffer[0] = 'x';
    EXPECT_EQ(3, mu::SNPrintF(buffer, 0, "%s", "abc"));
    EXPECT_EQ('x', buffer[0]);
    EXPECT_EQ(3, mu::SNPrintF(buffer, -4, "%s", "abc"));
    EXPECT_EQ('x', buffer[0]);
}

TEST(TextConversions, SWPrintFReportsTextsThatDoNotFit)
{
    wchar_t buffer[8];
    for (wchar_t& c : buffer)
        c = L'x';
    EXPECT_EQ(4, mu::SWPrintF(buffer, 8, L"%d%ls", 12, L"ab"));
    EXPECT_EQ(std::wstring(L"12ab"), buffer);

    for (wchar_t& c : buffer)
        c = L'x';
    // Unlike the narrow form, the wide one returns -1 for a text that does not fit, so the needed
    // size cannot be learned from it. The last slot of the room, index 3, still gets the
    // terminator.
    EXPECT_EQ(-1, mu::SWPrintF(buffer, 4, L"%ls", L"abcdef"));
    EXPECT_EQ(L'\0', buffer[3]);
    EXPECT_EQ(L'x', buffer[4]);
    EXPECT_EQ(-1, mu::SWPrintF(buffer, 0, L"%ls", L"a"));
}

// ---- Numbers to text ----

TEST(TextConversions, NumberTexts)
{
    // Both strings are reused through the test, so each conversion has to replace the old content
    // and not append to it.
    std::string s;
    std::wstring w;
    mu::IntToString(-42, s);
    EXPECT_EQ("-42", s);
    // INT_MIN has no positive int counterpart, so a conversion that negates first would overflow.
    // LLONG_MIN below is the same case in 64 bits.
    mu::IntToString(INT_MIN, w);
    EXPECT_EQ(L"-2147483648", w);
    mu::Int64ToString(LLONG_MIN, s);
    EXPECT_EQ("-9223372036854775808", s);
    mu::Int64ToString(1234567890123LL, w);
    EXPECT_EQ(L"1234567890123", w);
    // Negative values show their two's complement bits. The width is fixed at 16 upper-case
    // digits, so 255 is padded with zeros.
    mu::Int64ToHexDisplay(-1, w);
    EXPECT_EQ(L"0xFFFFFFFFFFFFFFFF", w);
    mu::Int64ToHexDisplay(255, w);
    EXPECT_EQ(L"0x00000000000000FF", w);
    // Six significant digits are kept, not six decimals: 32.1234567 rounds to 32.1235, and very
    // small or large magnitudes switch to exponent form.
    mu::DoubleToString(32.1234567, w);
    EXPECT_EQ(L"32.1235", w);
    mu::DoubleToString(0.00001, s);
    EXPECT_EQ("1e-05", s);
    mu::DoubleToString(-1.7976931348623157e308, s);
    EXPECT_EQ("-1.79769e+308", s);
    mu::BoolToString(true, w);
    EXPECT_EQ(L"True", w);
    mu::BoolToString(false, w);
    EXPECT_EQ(L"False", w);
}

TEST(TextConversions, IntToDisplayDecimal)
{
    // The cases sit where grouping changes: 999 has no comma and 1000 has one, while -999 and
    // 100000 must not get a comma straight after the sign or at the front.
    const struct
    {
        int value;
        const wchar_t* text;
    } cases[] = {
        {0, L"0"},           {999, L"999"},         {1000, L"1,000"},          {-999, L"-999"},
        {-1234, L"-1,234"},  {1234567, L"1,234,567"}, {100000, L"100,000"},
        {INT_MAX, L"2,147,483,647"}, {INT_MIN, L"-2,147,483,648"},
    };
    for (const auto& c : cases)
    {
        // The old content must be gone afterwards, not extended.
        std::wstring out = L"old";
        mu::IntToDisplayDecimal(c.value, out);
        EXPECT_EQ(std::wstring(c.text), out) << c.value;
    }
}

TEST(TextConversions, ByteCountTexts)
{
    // The unit changes at 1024, 1024^2 and 1024^3 bytes, with 0, 1, 2 and 3 decimals in turn. It
    // is chosen before rounding, so 1048575 bytes, which is 1023.999 KB, reads "1024.0 KB" and not
    // "1.00 MB". GB is the largest unit: 5 x 2^40 bytes gives 5120 GB.
    const struct
    {
        unsigned long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.000 GB"},
        {5ULL << 40, "5120.000 GB"},
        {ULLONG_MAX, "17179869184.000 GB"},
    };
    for (const auto& c : cases)
    {
        std::string s;
        std::wstring w;
        mu::GetByteCountString(c.bytes, s);
        mu::GetByteCountString(c.bytes, w);
        EXPECT_EQ(c.text, s);
        EXPECT_EQ(W(c.text), w);
    }
}

TEST(TextConversions, BitrateTexts)
{
    // Bytes become bits first, and the steps are again powers of 1024: 127 x 8 is 1016 bps, while
    // 128 x 8 is 1024, or 1.0 Kbps. The last case is 2^61 bytes, whose 2^64 bits would wrap to 0
    // in 64-bit arithmetic; the right answer is 2^64 / 2^30 = 17179869184.
    const struct
    {
        unsigned long long bytesPerSecond;
        const char* text;
    } cases[] = {
        {0, "0 bps"},
        {127, "1016 bps"},
        {128, "1.0 Kbps"},
        {131071, "1024.0 Kbps"},
        {131072, "1.00 Mb/s"},
        {134217728, "1.000 Gb/s"},
        // The bit count would not fit in 64 bits.
        {ULLONG_MAX, "137438953472.000 Gb/s"},
        {(ULLONG_MAX / 8) + 1, "17179869184.000 Gb/s"},
    };
    for (const auto& c : cases)
    {
        std::string s;
        std::wstring w;
        mu::GetBitrateString(c.bytesPerSecond, s);
        mu::GetBitrateString(c.bytesPerSecond, w);
        EXPECT_EQ(c.text, s);
        EXPECT_EQ(W(c.text), w);
    }
}

// ---- Text to numbers ----

TEST(TextConversions, StringToIntTable)
{
    // Leading blanks and one sign are accepted, then digits up to the first other character;
    // without digits the result is 0. "0x1F" therefore stops at the x. 4294967297 is 2^32 + 1 and
    // would come out as 1 if it wrapped.
    const struct
    {
        const char* text;
        int value;
    } cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"  -7", -7},
        {"\t+15", 15},
        {"-", 0},
        {"0x1F", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Beyond the int range: clamped, not wrapped.
        {"2147483648", INT_MAX},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"4294967297", INT_MAX},
        {"99999999999999999999999", INT_MAX},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value, mu::StringToInt(std::string(c.text))) << c.text;
        EXPECT_EQ(c.value, mu::StringToInt(W(c.text))) << c.text;
        // The type of this variable selects the StringToValue overload. It starts at 1 so that a
        // text yielding 0 proves that the zero was really stored.
        int stored = 1;
        EXPECT_EQ(c.value, mu::StringToValue(W(c.text), stored)) << c.text;
        EXPECT_EQ(c.value, stored);
    }
}

TEST(TextConversions, StringToInt64Table)
{
    // The limits are tried exactly and one step beyond: 9223372036854775808 is one more than
    // LLONG_MAX and is clamped to it.
    const struct
    {
        const char* text;
        long long value;
    } cases[] = {
        {"99999999999", 99999999999LL},
        {" -42x", -42},
        {"9223372036854775807", LLONG_MAX},
        {"9223372036854775808", LLONG_MAX},
        {"-9223372036854775809", LLONG_MIN},
        {"x", 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value, mu::StringToInt64(std::string(c.text))) << c.text;
        EXPECT_EQ(c.value, mu::StringToInt64(W(c.text))) << c.text;
        long long stored = 1;
        EXPECT_EQ(c.value, mu::StringToValue(W(c.text), stored)) << c.text;
        EXPECT_EQ(c.value, stored);
    }
}

TEST(TextConversions, StringToDouble)
{
    // The same leniency as for integers: a leading blank is skipped, trailing letters are ignored,
    // and a text without a number gives 0.
    EXPECT_DOUBLE_EQ(32.5, mu::StringToDouble(std::string(" 32.5abc")));
    EXPECT_DOUBLE_EQ(-1e-3, mu::StringToDouble(std::wstring(L"-1e-3")));
    EXPECT_DOUBLE_EQ(0.0, mu::StringToDouble(std::string("abc")));
    double stored = 1;
    mu::StringToValue(L"2.25", stored);
    EXPECT_DOUBLE_EQ(2.25, stored);
}

TEST(TextConversions, StringToBoolTable)
{
    // The texts that count as true start with t or y in either case. "1" and "on" are false, and a
    // leading blank is not skipped here, unlike in the number readers.
    const struct
    {
        const char* text;
        bool value;
    } cases[] = {
        {"Yes", true}, {"true", true}, {"T", true}, {"y", true}, {"False", false},
        {"1", false},  {"on", false},  {"", false}, {" true", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value, mu::StringToBool(std::string(c.text))) << c.text;
        EXPECT_EQ(c.value, mu::StringToBool(W(c.text))) << c.text;
        // Starting from the opposite value shows that both true and false are written.
        bool stored = !c.value;
        EXPECT_EQ(c.value, mu::StringToValue(W(c.text), stored)) << c.text;
        EXPECT_EQ(c.value, stored);
    }
}

// ---- Letter case ----

TEST(TextConversions, LetterCaseIsAsciiOnly)
{
    std::string out;
    // The count returned is in bytes: the two bytes of U+00C9 count separately, which makes 6.
    EXPECT_EQ(6, mu::StringToLowerCase("AbZ\xC3\x89!", 6, out)); // U+00C9 stays
    EXPECT_EQ("abz\xC3\x89!", out);
    // '[' directly follows 'Z' in ASCII, so it reveals a range check that is one too wide.
    EXPECT_EQ(3, mu::StringToUpperCase("a[z", 3, out));
    EXPECT_EQ("A[Z", out);

    // '@' and '`' come just before 'A' and 'a', and '{' just after 'z'. None of them may change in
    // either direction, and neither may U+00DF.
    std::wstring w = L"Stra\u00DFe @`{";
    EXPECT_EQ(10, mu::StringToUpperCase(w));
    EXPECT_EQ(std::wstring(L"STRA\u00DFE @`{"), w);
    EXPECT_EQ(10, mu::StringToLowerCase(w));
    EXPECT_EQ(std::wstring(L"stra\u00DFe @`{"), w);

    std::string s = "MiXeD";
    EXPECT_EQ(5, mu::StringToLowerCase(s));
    EXPECT_EQ("mixed", s);
    char text[] = "ab\xE9z";
    EXPECT_EQ(4, mu::StringToUpperCase(text));
    EXPECT_STREQ("AB\xE9Z", text);

    EXPECT_EQ(L'a', mu::CharToLowerCase(L'A'));
    EXPECT_EQ(static_cast<wchar_t>(0xC9), mu::CharToLowerCase(static_cast<wchar_t>(0xC9)));
    EXPECT_EQ(L'Z', mu::CharToUpperCase(L'z'));
    EXPECT_TRUE(mu::IsCharMatchIgnoreCase(L'q', L'Q'));
    EXPECT_TRUE(mu::IsCharMatchIgnoreCase(L'@', L'@'));
    // '@' (0x40) and '`' (0x60) differ by 0x20, just as a letter pair does, so ignoring that bit
    // without checking for a letter would match them wrongly.
    EXPECT_FALSE(mu::IsCharMatchIgnoreCase(L'@', L'`'));
    // These are the two cases of one accented letter, yet they do not match, because folding
    // covers ASCII alone.
    EXPECT_FALSE(mu::IsCharMatchIgnoreCase(static_cast<wchar_t>(0xE9), static_cast<wchar_t>(0xC9)));
}

TEST(TextConversions, CompareIgnoreCaseTable)
{
    // The sign gives the order and the size gives the 1-based position of the first difference:
    // "abc" and "ABD" differ at the third character, hence -3. A text that ends early differs at
    // the position after its end, so "abc" against "ab" is 3. '_' (0x5F) lies between the two
    // letter ranges, so it sorts after 'A' but would sort before 'a' if letters were lowered
    // instead.
    const struct
    {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"abc", "ABD", -3},
        {"abd", "ABC", 3},
        {"abc", "ab", 3},
        {"ab", "abc", -3},
        {"a", "A", 0},
        {"", "", 0},
        {"", "x", -1},
        {"x", "", 1},
        {"_", "A", 1},  // letters are raised before comparing
        {"_", "a", 1},
        {"Straße", "STRASSE", -5}, // the first byte of U+00DF is negative
        {"\x80", "a", -1}, // narrow bytes compare as signed
        {"\x80", "", 1},   // the end of the second text decides first
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.result, mu::CompareIgnoreCase(c.a, c.b)) << c.a << " / " << c.b;
    }
    EXPECT_EQ(-3, mu::CompareIgnoreCase(L"abc", L"ABD"));
    EXPECT_EQ(0, mu::CompareIgnoreCase(L"HeLLo", L"hello"));
    EXPECT_NE(0, mu::CompareIgnoreCase(L"Stra\u00DFe", L"STRASSE"));
    // U+0100 cut to its low byte would be 0 and sort first.
    EXPECT_EQ(1, mu::CompareIgnoreCase(L"\u0100", L"a")); // wide codes compare as 32-bit values
    EXPECT_EQ(2, mu::CompareIgnoreCase(L"a_", L"AA"));
}

// ---- Character classes ----

TEST(TextConversions, CharacterClasses)
{
    // Going past 0xFF catches a check that looks at the low byte only: 0x130 would then pass for
    // '0'. The loop also shows that IsSpace rejects tabs and U+00A0.
    for (int c = 0; c < 0x180; ++c)
    {
        wchar_t w = static_cast<wchar_t>(c);
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(c == ' ', mu::IsSpace(w)) << c;
        EXPECT_EQ(digit, mu::IsDigit(w)) << c;
        EXPECT_EQ(c >= '0' && c <= '5', mu::IsDigit025(w)) << c;
        EXPECT_EQ(digit || letter, mu::IsAlphaNumeric(w)) << c;
    }
    EXPECT_TRUE(mu::AreDigits("0123x", 4));
    EXPECT_FALSE(mu::AreDigits("0123x", 5));
    // With a zero or negative count no character is examined, and the answer is true.
    EXPECT_TRUE(mu::AreDigits("x", 0));
    EXPECT_TRUE(mu::AreDigits(L"x", -1));
    EXPECT_FALSE(mu::AreDigits(L"1\u0661", 2)); // Arabic-Indic one is not a digit here
}

// ---- Tidying ----

TEST(TextConversions, TrimSideWhiteSpaces)
{
    // Codes up to the blank, NUL included, are cut from both ends, while inner blanks and 0x7F
    // stay. The NUL case needs an explicit length, and some literals are split so that the letter
    // 'a' is not read as one more hex digit of the escape.
    const struct
    {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"\t a b \r\n", "a b"},
        {"    ", ""},
        {"", ""},
        {std::string("\0x\0", 3), "x"},
        {"\x7F" "a\x01", "\x7F" "a"},
        {"\xC2\xA0" "a", "\xC2\xA0" "a"}, // bytes of UTF-8 stay
    };
    for (const auto& c : cases)
    {
        std::string s = c.text;
        mu::TrimSideWhiteSpaces(s);
        EXPECT_EQ(c.trimmed, s);
        std::wstring w = W(c.text);
        mu::TrimSideWhiteSpaces(w);
        // Text and expectation both pass through W, so the bytes above 0x7F compare equal however
        // char widens.
        EXPECT_EQ(W(c.trimmed), w);
    }
    std::wstring nbsp = L"\u00A0x ";
    mu::TrimSideWhiteSpaces(nbsp);
    EXPECT_EQ(std::wstring(L"\u00A0x"), nbsp);
}

TEST(TextConversions, ReplaceNewLinesInStrings)
{
    // "\r\n" counts as one break, while "\n\r" is two, since only that order forms a pair.
    const struct
    {
        const char* text;
        const char* replacement;
        const char* result;
    } cases[] = {
        {"a\r\nb\rc\nd", "|", "a|b|c|d"},
        {"\n\r", "|", "||"},
        {"\r\n\r\n", "<br>", "<br><br>"},
        {"a\n", "\r\n", "a\r\n"}, // the replacement is not scanned again
        {"x\ny", "", "xy"},
        {"plain", "|", "plain"},
    };
    for (const auto& c : cases)
    {
        std::string s = c.text;
        mu::ReplaceNewLines(s, std::string(c.replacement));
        EXPECT_EQ(c.result, s);
        std::wstring w = W(c.text);
        mu::ReplaceNewLines(w, W(c.replacement));
        EXPECT_EQ(W(c.result), w);
    }
    // U+010D and U+010A have the codes of CR and LF as their low bytes and must stay.
    std::wstring w = L"\u010D\u010A\n\u000D";
    mu::ReplaceNewLines(w, L"|");
    EXPECT_EQ(std::wstring(L"\u010D\u010A||"), w);
}

TEST(TextConversions, ReplaceNewLinesIntoBuffer)
{
    // The size bounds the characters written, and a terminator is added only if a slot is left:
    // "abXY" fills 4 exactly and gets none, but gets one with 5. A replacement may be cut in the
    // middle, as "abX" shows.
    const struct
    {
        const char* in;
        const char* replacement;
        int outSize;
        const char* written;
        bool nul;
    } cases[] = {
        {"ab\n", "XY", 3, "abX", false},
        {"ab\n", "XY", 4, "abXY", false},
        {"ab\n", "XY", 5, "abXY", true},
        {"a\r\nb", "|", 10, "a|b", true},
        {"abcdef", "|", 4, "abcd", false},
        {"ab", "|", 0, "", false},
    };
    for (const auto& c : cases)
    {
        // Larger than the sizes and results in the table, so reading out[n] below stays inside the
        // array even when no terminator was written.
        char out[12];
        std::memset(out, 'x', sizeof(out));
        int n = mu::ReplaceNewLines(c.in, out, c.replacement, static_cast<int>(std::strlen(c.in)), c.outSize);
        EXPECT_EQ(static_cast<int>(std::strlen(c.written)), n) << c.in;
        EXPECT_EQ(std::string(c.written), std::string(out, n));
        EXPECT_EQ(c.nul ? '\0' : 'x', out[n]) << c.in << " " << c.outSize;
    }
}

TEST(TextConversions, ReplaceNullsAndReverse)
{
    char text[] = {'a', '\0', 'b', '\0', '\0'};
    // Only the first 4 characters are in range, so the NUL at index 4 stays and the count is 2.
    EXPECT_EQ(2, mu::ReplaceNullsWithSpaces(text, 4));
    EXPECT_EQ(std::string("a b \0", 5), std::string(text, 5));

    wchar_t wide[] = {L'\0', L'x', L'\0'};
    EXPECT_EQ(2, mu::ReplaceNullsWithSpaces(wide, 3));
    EXPECT_EQ(std::wstring(L" x "), std::wstring(wide, 3));

    wchar_t word[] = L"abcde";
    // Reverses the first 4 characters in place and returns the pointer it was given; 'e' is
    // outside the count.
    EXPECT_EQ(word, mu::wcsnrev(word, 4));
    EXPECT_EQ(std::wstring(L"dcbae"), word);
    mu::wcsnrev(word, 0);
    mu::wcsnrev(word, 1);
    EXPECT_EQ(std::wstring(L"dcbae"), word);
}

} // namespace

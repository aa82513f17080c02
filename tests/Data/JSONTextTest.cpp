/*
 * Checks how JSON values held by CJSONObjectPtr are printed and parsed, in wide text and in UTF-8.
 * Parameterized suites send a table of cases through one test body, while separate tests cover
 * long texts, threads, random numbers, nesting depth and read positions. Many parsing tests print
 * the value they read and compare it with the fixed layout, so a change in printing shows up in
 * them as well. Where a CProcessKeepingLogger is used, it is set up before the parse, and its
 * lines must be empty after a success or equal to the expected warnings after a failure.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Data/JSONObject.h"
#include "JSONTestSupport.h"
#include "Support/ProcessKeepingLogger.h"

using testsupport::CProcessKeepingLogger;
using jsontest::Narrow;
using jsontest::Wide;

namespace
{

// Test texts shown in test names: letters, digits and a few safe marks as they are,
// every other character as its hexadecimal code in angle brackets.
template <class C>
std::string Printable(const std::basic_string<C>& text)
{
    // Quotes, backslashes and angle brackets are left out, so they appear as codes and cannot be
    // confused with the marks that Printable adds itself.
    static const char kSafe[] = " .,:+-_";
    std::string out;
    for (C c : text)
    {
        // Where char is signed, the byte 0xC3 would widen to 0xFFFFFFC3; the mask brings it back
        // to 0xC3. Wide characters keep all their bits.
        unsigned code = static_cast<unsigned>(c) & (sizeof(C) == 1 ? 0xFFu : 0xFFFFFFFFu);
        // Both guards before strchr matter. It finds the terminating NUL when asked for code 0,
        // and it converts its argument to char, so U+4E2D would be cut to 0x2D and pass as the
        // minus sign.
        bool plain = (code >= '0' && code <= '9') || (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
                     (code != 0 && code < 128 && std::strchr(kSafe, static_cast<int>(code)) != nullptr);
        if (plain)
        {
            out.push_back(static_cast<char>(code));
            continue;
        }
        // The longest result, "<FFFFFFFF>", takes ten characters and the terminator.
        char hex[16];
        std::snprintf(hex, sizeof(hex), "<%X>", code);
        out += hex;
    }
    return out;
}

// Gives the wide form as a return value, so that it fits inside one comparison or message. Tests
// of the UTF-8 form call ToText with a std::string instead.
std::wstring Print(const CJSONObjectPtr& value)
{
    std::wstring text;
    value.ToText(text);
    return text;
}

// ---- Printing ----

struct SPrintCase
{
    const char* m_pszName;
    // A function rather than a finished value, so that the JSON object is built while the test
    // runs and not while the suite is being registered. Lambdas convert to it only if they capture
    // nothing.
    CJSONObjectPtr (*m_pfnMake)();
    const wchar_t* m_pszText;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// struct. Without it a case would be shown as raw bytes.
void PrintTo(const SPrintCase& c, std::ostream* out)
{
    *out << c.m_pszName;
}

class JSONPrinting : public ::testing::TestWithParam<SPrintCase>
{
};

TEST_P(JSONPrinting, WritesTheFixedLayout)
{
    // The left side is a std::wstring, so this compares characters and not pointers.
    EXPECT_EQ(Print(GetParam().m_pfnMake()), GetParam().m_pszText);
}

// The parameter type makes sure that a real is stored: Real(1e8) prints as 1e+08, while
// CJSONObjectPtr(100000000) is an integer and prints all its digits.
CJSONObjectPtr Real(double value)
{
    return CJSONObjectPtr(value);
}

// The last argument turns m_pszName into the test name, so each name must be unique and made of
// characters that GoogleTest accepts in names. Texts that contain a NUL are built with an explicit
// length, because the literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Values, JSONPrinting,
    ::testing::Values(
        SPrintCase{"Null", [] { CJSONObjectPtr p; p.CreateOrUse(); return p; }, L"null"},
        SPrintCase{"Zero", [] { return CJSONObjectPtr(0); }, L"0"},
        SPrintCase{"IntMin", [] { return CJSONObjectPtr(INT_MIN); }, L"-2147483648"},
        SPrintCase{"IntMax", [] { return CJSONObjectPtr(INT_MAX); }, L"2147483647"},
        SPrintCase{"HundredMillionInteger", [] { return CJSONObjectPtr(100000000); }, L"100000000"},
        SPrintCase{"Half", [] { return Real(0.5); }, L"0.5"},
        SPrintCase{"Tenth", [] { return Real(0.1); }, L"0.1"},
        SPrintCase{"HundredMillionReal", [] { return Real(1e8); }, L"1e+08"},
        SPrintCase{"SmallReal", [] { return Real(1e-7); }, L"1e-07"},
        SPrintCase{"SixDigits", [] { return Real(3.14159); }, L"3.14159"},
        SPrintCase{"NegativeZero", [] { return Real(-0.0); }, L"-0"},
        // More digits than six are kept, so that the number reads back unchanged.
        SPrintCase{"SevenDigits", [] { return Real(1234567.0); }, L"1234567"},
        SPrintCase{"Latitude", [] { return Real(32.0852999); }, L"32.0852999"},
        SPrintCase{"Third", [] { return Real(1.0 / 3.0); }, L"0.3333333333333333"},
        SPrintCase{"Largest", [] { return Real(DBL_MAX); }, L"1.7976931348623157e+308"},
        // Not-a-number and infinities have no JSON form.
        SPrintCase{"NotANumber", [] { return Real(std::nan("")); }, L"null"},
        SPrintCase{"Infinity", [] { return Real(-HUGE_VAL); }, L"null"},
        SPrintCase{"True", [] { return CJSONObjectPtr(true); }, L"true"},
        SPrintCase{"False", [] { return CJSONObjectPtr(false); }, L"false"},
        SPrintCase{"EscapedCharacters",
                   [] { return CJSONObjectPtr(std::wstring(L"\"\\/\b\f\n\r\t")); },
                   L"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
        SPrintCase{"OtherControlCharacters",
                   [] { return CJSONObjectPtr(std::wstring(L"\x01\x1F\x7F", 3)); },
                   L"\"\\u0001\\u001f\x7F\""},
        SPrintCase{"NulCharacter", [] { return CJSONObjectPtr(std::wstring(L"a\0b", 3)); }, L"\"a\\u0000b\""},
        SPrintCase{"NonAsciiUnchanged", [] { return CJSONObjectPtr(L"\u00E9\u4E2D\U0001F600"); },
                   L"\"\u00E9\u4E2D\U0001F600\""},
        SPrintCase{"EmptyArray", [] { CJSONObjectPtr p; p.CreateOrUse()->SetArray(); return p; }, L"[  ]"},
        SPrintCase{"EmptyStructure", [] { CJSONObjectPtr p; p.CreateOrUse()->SetStructure(); return p; }, L"{  }"},
        SPrintCase{"MembersInNameOrder",
                   [] {
                       // The members are set as b, then a, so the expected text shows that output
                       // follows the names and not the order of insertion. The first SetValue with
                       // a name turns the empty pointer into a structure.
                       CJSONObjectPtr p;
                       p.SetValue(L"b", 2);
                       p.SetValue(L"a", L"x");
                       return p;
                   },
                   L"{ \"a\":\"x\", \"b\":2 }"},
        SPrintCase{"EscapedMemberName",
                   [] {
                       // Member names go through the same escaping as string values: the quote
                       // inside the name comes out with a backslash before it.
                       CJSONObjectPtr p;
                       p.SetValue(L"a\"b", true);
                       return p;
                   },
                   L"{ \"a\\\"b\":true }"},
        SPrintCase{"Nested",
                   [] {
                       CJSONObjectPtr p;
                       CJSONObjectPtr list;
                       // An integer key makes the empty pointer an array. Index 1 is never set,
                       // and the gap prints as null between 1 and "s".
                       list.SetValue(0, 1);
                       list.SetValue(2, L"s");
                       p.SetValue(L"l", list);
                       CJSONObjectPtr inner;
                       // CreateOrUse alone leaves a null value, as the first case of this table
                       // shows; SetStructure is what makes it print as an empty structure.
                       inner.CreateOrUse()->SetStructure();
                       p.SetValue(L"e", inner);
                       return p;
                   },
                   L"{ \"e\":{  }, \"l\":[ 1, null, \"s\" ] }"}),
    [](const ::testing::TestParamInfo<SPrintCase>& info) { return std::string(info.param.m_pszName); });

TEST(JSONPrinting, Utf8TextAndAppend)
{
    CJSONObjectPtr value;
    value.SetValue(L"k", L"\u00E9\U0001F600");
    // The old content must be gone afterwards: ToText replaces the string, whereas AppendText
    // below adds to it.
    std::string utf8 = "stale";
    value.ToText(utf8);
    EXPECT_EQ(utf8, "{ \"k\":\"\xC3\xA9\xF0\x9F\x98\x80\" }");

    std::wstring text = L"x=";
    // A pointer that was never given a value still appends the word null.
    CJSONObjectPtr().AppendText(text);
    // Here CreateOrUse returns the string object already held by the member. The appended form
    // includes the surrounding quotes, so the text grows from x=null to x=null followed by the
    // quoted string.
    value.GetObject(L"k").CreateOrUse()->AppendEscapeStringToText(text);
    EXPECT_EQ(text, L"x=null\"\u00E9\U0001F600\"");
}

// The UTF-8 text is the wide text converted, however the characters fall.
TEST(JSONPrinting, Utf8TextIsTheWideTextConverted)
{
    // Surrogates are written as casts because a universal character name may not denote one. The
    // last text puts 0x110000, one past the end of Unicode, beside 0x10FFFF, the last valid code.
    const std::wstring texts[] = {
        L"plain",
        L"\u00E9\\\U0001F600\n\u4E2D",
        {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), L'b'},  // a pair in the text
        {static_cast<wchar_t>(0xD83D), L'"', static_cast<wchar_t>(0xDE00)},      // split by an escape
        {static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0x110000), L'\x01', static_cast<wchar_t>(0x10FFFF)},
    };
    CJSONObjectPtr value;
    int index = 0;
    for (const std::wstring& text : texts)
    {
        // Each text is followed by an empty pointer, so the texts take the even indices and the
        // output keeps switching between string content and plain layout.
        value.SetValue(index++, text);
        value.SetValue(index++, CJSONObjectPtr());
    }
    CJSONObjectPtr keyed;
    // The name is checked as well as the values. In this text a quote stands between the two
    // surrogates, and its escape must keep the halves apart in the name too.
    keyed.SetValue(texts[3], value);
    std::wstring wide;
    keyed.ToText(wide);
    std::string utf8;
    keyed.ToText(utf8);
    // Only agreement is tested here: the expected bytes come from converting the wide output of
    // the same value, not from a fixed literal.
    EXPECT_EQ(utf8, Narrow(wide));
}

// Long texts print whole: escapes, characters beyond ASCII and surrogate pairs at every
// position, in wide text and in UTF-8 alike.
TEST(JSONPrinting, LongTextsPrintWhole)
{
    // Runs parallel to the printed array below: entry k there is the printed form of entry k here,
    // so both must be changed together.
    const std::wstring fragments[] = {L"a", L"\n", L"\u00E9", L"\"", std::wstring(1, L'\x01'), L"\u4E2D",
                                   {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}};
    const std::wstring printed[] = {L"a", L"\\n", L"\u00E9", L"\\\"", L"\\u0001", L"\u4E2D",
                                    {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}};
    std::wstring text;
    std::wstring expected = L"\"";
    for (int i = 0; text.size() < 20000; ++i)
    {
        // The term i * 7 vanishes modulo 7, so k is i / 5 modulo 7 and each fragment comes five
        // times in a row. For i = 12 the sum is 84 + 2 = 86, which leaves 2. Some fragments print
        // longer than they are, so input and output positions drift apart.
        size_t k = static_cast<size_t>(i * 7 + i / 5) % 7;
        text += fragments[k];
        expected += printed[k];
    }
    expected += L"\"";
    CJSONObjectPtr value(text);
    EXPECT_EQ(Print(value), expected);
    std::string utf8;
    value.ToText(utf8);
    EXPECT_EQ(utf8, Narrow(expected));

    // A pair at each position of a long text stays one character.
    const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    // Moves the pair along one character at a time, so that wherever the printer may divide a long
    // text, some round has the pair across that place. ToText replaces the content of utf8 in each
    // round.
    for (size_t at = 0; at < 1500; ++at)
    {
        std::wstring around = std::wstring(at, L'a') + pair + L"b";
        CJSONObjectPtr(around).ToText(utf8);
        // The literal is split before b because a hexadecimal escape takes every hex digit that
        // follows, and \x80b would be read as one escape. ASSERT stops at the first wrong position
        // instead of reporting up to 1500 of them.
        ASSERT_EQ(utf8, "\"" + std::string(at, 'a') + "\xF0\x9F\x98\x80" "b\"") << at;
    }
}

// Empty structures and arrays two or more places after the start of their container: the
// printer looks ahead into their (absent) members while it writes the earlier values.
TEST(JSONPrinting, EmptyContainersLaterInAContainer)
{
    struct SCase
    {
        const char* m_pszText;
        const wchar_t* m_pszPrinted;
    };
    const SCase cases[] = {
        {"[2,5,{}]", L"[ 2, 5, {  } ]"},
        {"[1,2,3,{},[],{}]", L"[ 1, 2, 3, {  }, [  ], {  } ]"},
        {"{\"a\":1,\"b\":2,\"c\":{}}", L"{ \"a\":1, \"b\":2, \"c\":{  } }"},
        {"[{},{},{},{}]", L"[ {  }, {  }, {  }, {  } ]"},
    };
    for (const SCase& c : cases)
    {
        CJSONObjectPtr value;
        // The char overload takes a length in bytes. A failed parse ends the test here, since
        // comparing the print of a half-read value would tell nothing more.
        ASSERT_TRUE(value.FromText(c.m_pszText, static_cast<int>(std::strlen(c.m_pszText)))) << c.m_pszText;
        EXPECT_EQ(Print(value), c.m_pszPrinted) << c.m_pszText;
        std::string utf8;
        value.ToText(utf8);
        EXPECT_EQ(utf8, Narrow(c.m_pszPrinted)) << c.m_pszText;
    }
}

// Label "threads": JSONPrinting.ThreadsPrintTheirOwnTexts
// Threads print at the same time, each into its own text, long and short texts in turn.
TEST(JSONPrinting, ThreadsPrintTheirOwnTexts)
{
    const int kThreads = 4;
    std::vector<CJSONObjectPtr> values(kThreads);
    // Filled on the main thread before any other thread starts; from then on the expected texts
    // are only read.
    std::vector<std::string> expected(kThreads);
    for (int t = 0; t < kThreads; ++t)
    {
        // Thread t owns a text made of one letter, with lengths running from 1 to 7: for t = 2 and
        // i = 8 the element is "cc". A piece of another thread's text would therefore show up as a
        // foreign letter.
        for (int i = 0; i < 3000; ++i)
            values[t].SetValue(i, std::wstring(static_cast<size_t>(i % 7 + 1), static_cast<wchar_t>(L'a' + t)));
        values[t].ToText(expected[t]);
    }
    // Each thread counts in its own element, so no lock is needed. The element type must not
    // become bool, because std::vector<bool> packs neighbouring flags into shared bytes.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index t is captured by value because the loop goes on changing it. Everything else
        // is captured by reference, which holds because all threads are joined before these locals
        // end.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
            {
                // The prefix shows that AppendText keeps what the text already holds, even while
                // other threads are printing.
                std::string text = "x";
                values[t].AppendText(text);
                mismatches[t] += text != "x" + expected[t];
                std::string small;
                // A short text straight after a long one on the same thread: anything left over
                // from the long print would make it differ from the bare number.
                CJSONObjectPtr(t).ToText(small);
                mismatches[t] += small != std::to_string(t);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Read only after the joins, which make the counts of the threads visible here. Comparing
    // whole vectors shows which thread went wrong.
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// Reals read back from their text as the same number.
TEST(JSONPrinting, RealsReadBackExactly)
{
    // Covers the extremes of double and values that need many digits. The literal
    // 9007199254740993.0 has no exact double and is already 9007199254740992 when the test starts.
    const double values[] = {0.1,     0.2,    1.0 / 3.0,         2.0 / 3.0, 1e-300, 4.9e-324, DBL_MAX, -DBL_MIN,
                             123.456, 1e21,   9007199254740993.0, 32.0853,  -17.5,  5e-324,   1e22,    12345678.9};
    for (double v : values)
    {
        CJSONObjectPtr printed(v);
        CJSONObjectPtr read;
        ASSERT_TRUE(read.FromText(Print(printed).c_str())) << Narrow(Print(printed));
        double back = 0;
        ASSERT_TRUE(read.GetValue(back)) << Narrow(Print(printed));
        // Exact equality is intended, without a tolerance: the printed text must lead back to the
        // same double.
        EXPECT_EQ(back, v) << Narrow(Print(printed));
    }
}

// Reals print as "%g" wherever that reads back as the same number, else as the shortest
// text that does; checked against the C library over many magnitudes and digit counts.
TEST(JSONPrinting, RealsAreGFormWhenThatReadsBack)
{
    // The fixed seed makes each run test the same numbers, so a failure can be repeated.
    std::mt19937_64 generator(2024);
    // Values around the limits of "%g": 999999 still prints in full while 1e6 becomes 1e+06, and
    // 0.0001 stays a plain decimal while 1e-5 gets an exponent. Both zeros and some subnormal
    // numbers are included too.
    std::vector<double> values = {0.0, -0.0, 1.0, 100000.0, 999999.0, 1e6, 123456.0, 0.0001, 0.00012345, 1e-5,
                                  -2.5e-5, 5e-324, 2.2250738585072014e-308, 4.9406564584124654e-320};
    for (int i = 0; i < 20000; ++i)
    {
        uint64_t bits = generator();
        double any;
        // Takes 64 random bits as a double, which reaches every magnitude evenly by exponent.
        // Patterns that give infinity or not-a-number are dropped next, since those print as null.
        std::memcpy(&any, &bits, sizeof(any));
        if (std::isfinite(any))
            values.push_back(any);
        // Short decimals of every magnitude, the usual content of documents.
        double mantissa = static_cast<double>(generator() % 2000001) - 1000000.0;
        // The mantissa is a whole number from -1000000 to 1000000 and the exponent runs from -20
        // to 19.
        values.push_back(mantissa * std::pow(10.0, static_cast<int>(generator() % 40) - 20));
    }
    for (double v : values)
    {
        char expected[64];
        // "%g" keeps six significant digits. That is enough for 0.1, but 1234567 becomes
        // 1.23457e+06, which reads back as 1234570, so the expected text for it is the to_chars
        // form 1234567.
        std::snprintf(expected, sizeof(expected), "%g", v);
        // to_chars writes no terminator; it returns the end of its output, where the NUL is then
        // put. Passing one byte less than the buffer size keeps room for it.
        if (std::strtod(expected, nullptr) != v)
            *std::to_chars(expected, expected + sizeof(expected) - 1, v).ptr = '\0';
        std::string printed;
        CJSONObjectPtr(v).ToText(printed);
        ASSERT_EQ(printed, expected) << std::hexfloat << v;
    }
}

// ---- Parsing values ----

struct SParseCase
{
    const char* m_pszText;  // UTF-8
    const wchar_t* m_pszPrinted;
};

void PrintTo(const SParseCase& c, std::ostream* out)
{
    *out << Printable(std::string(c.m_pszText));
}

class JSONParsing : public ::testing::TestWithParam<SParseCase>
{
};

TEST_P(JSONParsing, ReadsTheValue)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr value;
    std::string text = GetParam().m_pszText;
    ASSERT_TRUE(value.FromText(text.data(), static_cast<int>(text.size()))) << text;
    EXPECT_EQ(Print(value), GetParam().m_pszPrinted) << text;
    // A successful parse must also be silent, even for the lenient forms in the table such as
    // trailing commas.
    EXPECT_TRUE(log.Lines().empty());
}

// Besides plain JSON, the table fixes the lenient rules: a comma may stand before the closing
// bracket, and true, false and null are read in any letter case. A null stays in an array but
// removes a member from a structure. In {"b":1,"a":2,"b":null,"c":3,"a":4} the null takes b away
// again and the second a wins, which leaves a as 4 and c as 3.
INSTANTIATE_TEST_SUITE_P(
    Values, JSONParsing,
    ::testing::Values(
        SParseCase{" \t\r\n{ \"b\" : [ 1 , 2.5 , \"s\" , null , true ] , \"a\" : { } } \n",
                   L"{ \"a\":{  }, \"b\":[ 1, 2.5, \"s\", null, true ] }"},
        SParseCase{"[1,2,]", L"[ 1, 2 ]"},
        SParseCase{"{\"a\":1,}", L"{ \"a\":1 }"},
        SParseCase{"[]", L"[  ]"},
        SParseCase{"{}", L"{  }"},
        SParseCase{"{\"only\":null}", L"{  }"},
        SParseCase{"{\"a\":1,\"a\":2}", L"{ \"a\":2 }"},
        SParseCase{"{\"a\":1,\"a\":null}", L"{  }"},
        SParseCase{"{\"a\":null,\"a\":1}", L"{ \"a\":1 }"},
        SParseCase{"{\"b\":1,\"a\":2,\"b\":null,\"c\":3,\"a\":4}", L"{ \"a\":4, \"c\":3 }"},
        SParseCase{"TRUE", L"true"},
        SParseCase{"False", L"false"},
        SParseCase{"nUlL", L"null"},
        SParseCase{"[[[]],{\"x\":[{}]}]", L"[ [ [  ] ], { \"x\":[ {  } ] } ]"},
        SParseCase{"\"caf\xC3\xA9\"", L"\"caf\u00E9\""}));

// A long structure in reverse name order, every name given twice: the members come out in
// name order holding their last values, and a last value of null removes its name.
TEST(JSONParsing, LongStructureKeepsTheLastValueOfEachName)
{
    CProcessKeepingLogger log;
    std::wstring text = L"{";
    std::wstring expected = L"{ ";
    // Counts down so that the names arrive in the reverse of their printed order.
    for (int i = 99; i >= 0; --i)
    {
        wchar_t name[8];
        // Padding with zeros makes the order of the names equal to the order of the numbers: k009
        // comes before k010. Four characters and the terminator fit in the eight of the buffer.
        std::swprintf(name, 8, L"k%03d", i);
        text += std::wstring(L"\"") + name + L"\":" + std::to_wstring(i) + L",";
        // The second entry for the same name decides the outcome: k055 goes from 55 to 1055, while
        // k050 gets null and disappears. Of the 100 names, 90 remain.
        text += std::wstring(L"\"") + name + L"\":" + (i % 10 == 0 ? L"null" : std::to_wstring(i + 1000)) + L",";
    }
    text += L"}";
    for (int i = 0; i < 100; ++i)
    {
        if (i % 10 == 0)
            continue;
        wchar_t name[8];
        std::swprintf(name, 8, L"k%03d", i);
        // The text starts with two characters, the brace and a space, so a greater length means
        // that a member has been written. Testing i would not do, because k000 is one of the
        // removed names.
        if (expected.size() > 2)
            expected += L", ";
        expected += std::wstring(L"\"") + name + L"\":" + std::to_wstring(i + 1000);
    }
    expected += L" }";
    CJSONObjectPtr value;
    ASSERT_TRUE(value.FromText(text.c_str()));
    EXPECT_EQ(Print(value), expected);
    int read = 0;
    EXPECT_TRUE(value.GetValue(L"k055", read));
    EXPECT_EQ(read, 1055);
    // A removed member counts as absent, so GetValue reports failure for it.
    EXPECT_FALSE(value.GetValue(L"k050", read));
    EXPECT_TRUE(log.Lines().empty());
}

// Names of every character code, read in any order, are found again by name.
TEST(JSONParsing, NamesOfAnyCodeAreFound)
{
    CProcessKeepingLogger log;
    // Includes the empty name, a name that begins another one, and codes outside Unicode, one of
    // them negative where wchar_t is signed. If sorting and searching disagreed about the sign,
    // the name with code -5 would be sought at the wrong end.
    const std::wstring names[] = {std::wstring(1, static_cast<wchar_t>(-5)), L"b", L"a",
                                  std::wstring(1, static_cast<wchar_t>(0x10FFFF)), L"ab", L"",
                                  std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)), L"\u00E9"};
    std::wstring text = L"{";
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
        text += L"\"" + names[i] + L"\":" + std::to_wstring(i) + L",";
    text += L"}";
    CJSONObjectPtr value;
    ASSERT_TRUE(value.FromText(text.c_str()));
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
    {
        // No member holds -1, so a read that did not happen cannot pass for a correct one.
        int read = -1;
        EXPECT_TRUE(value.GetValue(names[i], read)) << i;
        EXPECT_EQ(read, static_cast<int>(i));
    }
}

// Escapes inside strings, read into wide text.
struct SStringCase
{
    const wchar_t* m_pszText;
    // A std::wstring and not a pointer, because one expected value contains a NUL and needs its
    // own length.
    std::wstring m_sValue;
};

void PrintTo(const SStringCase& c, std::ostream* out)
{
    *out << Printable(std::wstring(c.m_pszText));
}

class JSONStrings : public ::testing::TestWithParam<SStringCase>
{
};

TEST_P(JSONStrings, ReadsEscapes)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr value;
    ASSERT_TRUE(value.FromText(GetParam().m_pszText));
    std::wstring read;
    ASSERT_TRUE(value.GetValue(read));
    EXPECT_EQ(read, GetParam().m_sValue);
}

// An escape with no meaning of its own just loses the backslash, as \q does. Two escaped
// surrogates join only when the high one comes directly before the low one: 0xD83D and 0xDE00 give
// 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. In reverse order, or with another character following
// the high one, they stay separate.
INSTANTIATE_TEST_SUITE_P(
    Escapes, JSONStrings,
    ::testing::Values(SStringCase{L"\"\\b\\f\\n\\r\\t\"", L"\b\f\n\r\t"},
                      SStringCase{L"\"\\\"\\\\\\/\"", L"\"\\/"},
                      SStringCase{L"\"\\q\\'\"", L"q'"},
                      SStringCase{L"\"\\u00e9\\u00E9\"", L"\u00E9\u00E9"},
                      SStringCase{L"\"\\u0000x\"", std::wstring(L"\0x", 2)},
                      SStringCase{L"\"\\u4e2d\"", L"\u4E2D"},
                      // A pair of escaped surrogates is one character.
                      SStringCase{L"\"\\ud83d\\ude00\"", L"\U0001F600"},
                      SStringCase{L"\"\\uD83D\\uDE00!\"", L"\U0001F600!"},
                      // Unpaired surrogates stay as they are.
                      SStringCase{L"\"\\ud83d\"", std::wstring(1, static_cast<wchar_t>(0xD83D))},
                      SStringCase{L"\"\\ude00\\ud83d\"",
                                  std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)}},
                      SStringCase{L"\"\\ud83d\\u0041\"", std::wstring{static_cast<wchar_t>(0xD83D), L'A'}},
                      SStringCase{L"\"\\ud83d\\n\"", std::wstring{static_cast<wchar_t>(0xD83D), L'\n'}},
                      // Control characters and raw non-ASCII are taken as they are.
                      SStringCase{L"\"a\tb\x01\U0001F600\"", L"a\tb\x01\U0001F600"},
                      SStringCase{L"\"\"", L""}));

// Numbers: 32-bit integers, integers beyond them, reals and the C library's forms.
struct SNumberCase
{
    const wchar_t* m_pszText;
    // The expected type, JT_INTEGER or JT_REAL. It also decides which GetValue overload the test
    // body uses.
    int m_iType;
    double m_dValue;  // the integer's value too
};

void PrintTo(const SNumberCase& c, std::ostream* out)
{
    *out << Printable(std::wstring(c.m_pszText));
}

class JSONNumbers : public ::testing::TestWithParam<SNumberCase>
{
};

TEST_P(JSONNumbers, ReadsTheNumber)
{
    CProcessKeepingLogger log;
    const SNumberCase& c = GetParam();
    CJSONObjectPtr value;
    ASSERT_TRUE(value.FromText(c.m_pszText)) << Narrow(c.m_pszText);
    // Checked before the value is read, because the type is part of the result: 100 written as 1e2
    // must be a real, not an integer.
    ASSERT_EQ(value.GetType(), c.m_iType) << Narrow(c.m_pszText);
    if (c.m_iType == JT_INTEGER)
    {
        int read = 0;
        ASSERT_TRUE(value.GetValue(read));
        EXPECT_EQ(read, static_cast<int>(c.m_dValue));
        return;
    }
    double read = 0;
    ASSERT_TRUE(value.GetValue(read));
    // Not-a-number is unequal even to itself, so an equality check could never pass for it.
    if (std::isnan(c.m_dValue))
    {
        EXPECT_TRUE(std::isnan(read));
    }
    else
    {
        EXPECT_EQ(read, c.m_dValue) << Narrow(c.m_pszText);
    }
}

// The prefixes follow C: 010 is octal and gives 8, and 0x10 gives 16. As 08 is not valid octal, it
// falls through to the real 8. The type changes right after the 32-bit range, so 0x7fffffff is an
// integer and 0x80000000 is a real. 9007199254740993 lies halfway between two doubles and rounds
// to 9007199254740992, and 1e400 overflows to infinity.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JSONNumbers,
    ::testing::Values(SNumberCase{L"0", JT_INTEGER, 0},
                      SNumberCase{L"-0", JT_INTEGER, 0},
                      SNumberCase{L"42", JT_INTEGER, 42},
                      SNumberCase{L"2147483647", JT_INTEGER, 2147483647.0},
                      SNumberCase{L"-2147483648", JT_INTEGER, -2147483648.0},
                      SNumberCase{L"+7", JT_INTEGER, 7},
                      SNumberCase{L"0x10", JT_INTEGER, 16},
                      SNumberCase{L"-0X1f", JT_INTEGER, -31},
                      SNumberCase{L"010", JT_INTEGER, 8},
                      SNumberCase{L"0x7fffffff", JT_INTEGER, 2147483647.0},
                      // Integers beyond 32 bits are kept as reals, not clamped.
                      SNumberCase{L"2147483648", JT_REAL, 2147483648.0},
                      SNumberCase{L"-2147483649", JT_REAL, -2147483649.0},
                      SNumberCase{L"0x80000000", JT_REAL, 2147483648.0},
                      SNumberCase{L"1099511627776", JT_REAL, 1099511627776.0},
                      SNumberCase{L"9007199254740993", JT_REAL, 9007199254740992.0},
                      SNumberCase{L"9223372036854775807", JT_REAL, 9223372036854775807.0},
                      SNumberCase{L"-9223372036854775808", JT_REAL, -9223372036854775808.0},
                      SNumberCase{L"123456789012345678901234567890", JT_REAL, 1.2345678901234568e29},
                      SNumberCase{L"1e2", JT_REAL, 100},
                      SNumberCase{L"1E+2", JT_REAL, 100},
                      SNumberCase{L"-1.5e-3", JT_REAL, -0.0015},
                      SNumberCase{L"0.1", JT_REAL, 0.1},
                      SNumberCase{L"-0.0", JT_REAL, -0.0},
                      SNumberCase{L"5.", JT_REAL, 5},
                      SNumberCase{L".5", JT_REAL, 0.5},
                      SNumberCase{L"08", JT_REAL, 8},
                      SNumberCase{L"1.7976931348623157e308", JT_REAL, DBL_MAX},
                      SNumberCase{L"4.9e-324", JT_REAL, 4.9e-324},
                      SNumberCase{L"1e400", JT_REAL, HUGE_VAL},
                      SNumberCase{L"-Infinity", JT_REAL, -HUGE_VAL},
                      SNumberCase{L"nan", JT_REAL, std::numeric_limits<double>::quiet_NaN()}));

// ---- Malformed input ----

struct SErrorCase
{
    const char* m_pszText;  // UTF-8
    // The complete log in order: the problem first, then the position where one is reported.
    std::vector<std::string> m_vWarnings;
};

void PrintTo(const SErrorCase& c, std::ostream* out)
{
    *out << Printable(std::string(c.m_pszText));
}

class JSONErrors : public ::testing::TestWithParam<SErrorCase>
{
};

TEST_P(JSONErrors, FailWithTheWarningsAndPosition)
{
    CProcessKeepingLogger log;
    std::string text = GetParam().m_pszText;
    CJSONObjectPtr value;
    EXPECT_FALSE(value.FromText(text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(log.Lines(), GetParam().m_vWarnings) << text;
    // Equal counts mean that nothing was logged at a severity other than warning.
    EXPECT_EQ(log.Size(), log.CountAt(IBaseLogger::SEV_WARNING));
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, JSONErrors,
    ::testing::Values(
        SErrorCase{"", {"JSON text ended where a value was expected."}},
        SErrorCase{" \n\t", {"JSON text ended where a value was expected."}},
        SErrorCase{"1 2", {"Invalid char after JSON object: 2"}},
        SErrorCase{"[1]x", {"Invalid char after JSON object: x"}},
        SErrorCase{"{\"a\":1", {"JSON struct not terminated after value."}},
        SErrorCase{"{\"a\":1 ", {"JSON struct not terminated after value."}},
        SErrorCase{"{", {"JSON struct not terminated."}},
        SErrorCase{"{\"a\",", {"Expecting colon after JSON variable name, found ,.", "JSON parse failed at char #4"}},
        SErrorCase{"{\"a\"", {"Missing colon after JSON variable name."}},
        SErrorCase{"{\"a\":", {"JSON text ended where a value was expected."}},
        SErrorCase{"{\"a\" 1}",
                   {"Expecting colon after JSON variable name, found 1.", "JSON parse failed at char #5"}},
        SErrorCase{"{\"a\":1;}",
                   {"Unexpected character after JSON struct variable: ;", "JSON parse failed at char #6"}},
        SErrorCase{"{a:1}", {"JSON parse failed at char #1"}},
        SErrorCase{"{\"a\":}", {"Empty JSON value, ending with --> } <--", "JSON parse failed at char #5"}},
        SErrorCase{"[", {"JSON array not terminated."}},
        SErrorCase{"[1", {"JSON array not terminated after element."}},
        SErrorCase{"[1 2]", {"Invalid char after JSON array element: 2", "JSON parse failed at char #3"}},
        SErrorCase{"[,]", {"Empty JSON value, ending with --> , <--", "JSON parse failed at char #1"}},
        SErrorCase{"[1,,2]", {"Empty JSON value, ending with --> , <--", "JSON parse failed at char #3"}},
        SErrorCase{"[\"x\", tru]", {"Unrecognizable JSON object value: tru", "JSON parse failed at char #6"}},
        SErrorCase{"'x'", {"Empty JSON value, ending with --> ' <--", "JSON parse failed at char #0"}},
        SErrorCase{"1.2.3", {"Unrecognizable JSON object value: 1.2.3", "JSON parse failed at char #0"}},
        SErrorCase{"-", {"Unrecognizable JSON object value: -", "JSON parse failed at char #0"}},
        SErrorCase{"0x", {"Unrecognizable JSON object value: 0x", "JSON parse failed at char #0"}},
        SErrorCase{"\"abc", {"JSON string not terminated."}},
        SErrorCase{"\"abc\\", {"JSON string not terminated."}},
        SErrorCase{"\"\\u12\"", {"Invalid JSON string hex char sequence: 12\"", "JSON parse failed at char #2"}},
        SErrorCase{"[\"\\u12", {"Invalid JSON string hex char sequence: 12", "JSON parse failed at char #3"}},
        SErrorCase{"\"\\uzzzz\"", {"Invalid JSON string hex char sequence: zzzz", "JSON parse failed at char #2"}},
        SErrorCase{"\"\\u\xC3\xA9\"", {"Invalid JSON string hex char sequence: \xC3\xA9\"", "JSON parse failed at char #2"}},
        // Bytes that are not UTF-8 text.
        SErrorCase{"[\"\xFF\"]", {"JSON text is not valid UTF-8 at byte #2"}},
        SErrorCase{"[\"\xC0\xAF\"]", {"JSON text is not valid UTF-8 at byte #2"}},
        SErrorCase{"\"\xC3\xA9\xED\xA0\x80\"", {"JSON text is not valid UTF-8 at byte #3"}},
        SErrorCase{"123\xE2\x82", {"JSON text is not valid UTF-8 at byte #3"}},
        // Stray continuation bytes after a value are not dropped, nor codes beyond U+10FFFF kept.
        SErrorCase{"[1]\x80\x80", {"JSON text is not valid UTF-8 at byte #3"}},
        SErrorCase{"[\"\xF5\x80\x80\x80\"]", {"JSON text is not valid UTF-8 at byte #2"}},
        SErrorCase{"\"\xF4\x90\x80\x80\"", {"JSON text is not valid UTF-8 at byte #1"}}));

TEST(JSONErrors, NulByteIsRefused)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr value;
    // The length 7 counts three characters, the NUL and three more. It has to be written out,
    // because strlen would stop at 3 and the text would look like a complete [1].
    EXPECT_FALSE(value.FromText("[1]\0[2]", 7));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"JSON text has a NUL character at byte #3"});
}

TEST(JSONErrors, LongTokenIsCutInTheMessage)
{
    CProcessKeepingLogger log;
    std::wstring text(100000, L'z');
    CJSONObjectPtr value;
    EXPECT_FALSE(value.FromText(text.c_str()));
    // ASSERT rather than EXPECT, because the next line indexes the log and must not run when it is
    // empty.
    ASSERT_EQ(log.Lines().size(), 2u);
    // The message keeps the first 64 characters of the token and marks the cut with three dots, so
    // a long bad token does not flood the log.
    EXPECT_EQ(log.Lines()[0], "Unrecognizable JSON object value: " + std::string(64, 'z') + "...");
}

TEST(JSONErrors, WarningsFollowTheLoggerSeverity)
{
    // At this level the warnings are held back, but both parses must still report failure through
    // their return value.
    CProcessKeepingLogger log(IBaseLogger::SEV_ERROR);
    CJSONObjectPtr value;
    EXPECT_FALSE(value.FromText(L"[1"));  // a text without arguments
    EXPECT_FALSE(value.FromText(L"[1 2]"));  // formatted texts
    EXPECT_TRUE(log.Lines().empty());
}

TEST(JSONErrors, NoLoggerIsHarmless)
{
    // Makes sure that no logger is installed at this point; otherwise the calls below would not
    // exercise the case without one.
    ASSERT_EQ(g_ptlTextLogger, nullptr);
    CJSONObjectPtr value;
    EXPECT_FALSE(value.FromText(L"{\"a\" 1}"));
    // The casts choose the overload, since a bare nullptr would fit more than one kind of pointer.
    EXPECT_FALSE(value.FromText(static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(value.FromText(static_cast<const char*>(nullptr), 0));
}

TEST(JSONErrors, WhatWasReadBeforeTheProblemStays)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr value;
    // The elements before the bad x are kept, and the 3 behind it is never reached.
    EXPECT_FALSE(value.FromText(L"[1, 2, x, 3]"));
    EXPECT_EQ(Print(value), L"[ 1, 2 ]");
    // The array from the previous parse is replaced although this parse fails too. Member b is
    // missing as a whole, even though its first element 2 could be read, because its own value did
    // not parse to the end.
    EXPECT_FALSE(value.FromText(L"{\"a\":1, \"b\":[2, x], \"c\":3}"));
    EXPECT_EQ(Print(value), L"{ \"a\":1 }");
    // Repeated names and nulls are settled even when the parse fails later: d holds its last value
    // 3 and c is absent.
    EXPECT_FALSE(value.FromText(L"{\"d\":1, \"a\":2, \"d\":3, \"c\":null, \"b\":[x]}"));
    EXPECT_EQ(Print(value), L"{ \"a\":2, \"d\":3 }");
}

// ---- Nesting depth ----

std::wstring Nested(int depth, const wchar_t* open, const wchar_t* inner, const wchar_t* close)
{
    // Repeats the opening text, adds the inner one and repeats the closing text. With depth 2, "[
    // ", "1" and " ]" the result is [ [ 1 ] ].
    std::wstring text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(JSONDepth, DeepestAllowedNestingParsesAndPrints)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr arrays;
    ASSERT_TRUE(arrays.FromText(Nested(kJSONMaxDepth, L"[", L"1", L"]").c_str()));
    // The printer is tried at the full depth as well, with the spaces of the fixed layout added
    // inside each bracket.
    EXPECT_EQ(Print(arrays), Nested(kJSONMaxDepth, L"[ ", L"1", L" ]"));
    CJSONObjectPtr structures;
    ASSERT_TRUE(structures.FromText(Nested(kJSONMaxDepth, L"{\"a\":", L"true", L"}").c_str()));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(JSONDepth, DeeperNestingFailsAtTheBracket)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr value;
    EXPECT_FALSE(value.FromText(Nested(kJSONMaxDepth + 1, L"[", L"", L"]").c_str()));
    // Built as a variable because the commas inside the braces would split the arguments of the
    // macro. The 257 brackets stand at 0 to 256, so the first one too deep is at 256. The texts
    // spell out the limit and must be changed together with kJSONMaxDepth.
    std::vector<std::string> expected = {"JSON nesting deeper than 256 levels.", "JSON parse failed at char #256"};
    EXPECT_EQ(log.Lines(), expected);

    // Without this the warnings of the first parse would still be in the log when the second one
    // is compared.
    log.Clear();
    EXPECT_FALSE(value.FromText(Nested(kJSONMaxDepth + 1, L"{\"a\":", L"1", L"}").c_str()));
    // Each level opens with five characters, the brace, the quoted name and the colon, so the
    // 257th brace stands at 256 * 5 = 1280.
    expected = {"JSON nesting deeper than 256 levels.", "JSON parse failed at char #1280"};
    EXPECT_EQ(log.Lines(), expected);
}

TEST(JSONDepth, HostileNestingNeitherRecursesNorCrashes)
{
    CProcessKeepingLogger log;
    // About four million opening brackets and not one closing. A parser that called itself for
    // each bracket without a limit would run out of stack here.
    std::string text(4 * 1024 * 1024, '[');
    CJSONObjectPtr value;
    EXPECT_FALSE(value.FromText(text.data(), static_cast<int>(text.size())));
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0], "JSON nesting deeper than 256 levels.");
}

// ---- Positions ----

TEST(JSONPositions, OneValueLeavesThePositionBehindIt)
{
    CProcessKeepingLogger log;
    const wchar_t* text = L"  {\"a\":[1]} , 2";
    const wchar_t* position = text;
    CJSONObjectPtr value;
    // Given the address of a pointer, FromText reads one value and moves the pointer behind it,
    // leaving the rest to the caller. The overloads for a whole text refuse such a rest.
    ASSERT_TRUE(value.FromText(&position));
    // The structure covers characters 2 to 10, so the position is 11, directly behind the closing
    // brace and before the space.
    EXPECT_EQ(position, text + 11);
    CJSONObject second;
    // Steps over the space and the comma, which the caller must do itself. The space at 13 is
    // skipped by the parser, the 2 stands at 14, and the position ends at 15.
    position += 2;
    ASSERT_TRUE(second.FromText(&position));
    EXPECT_EQ(position, text + 15);

    // A text that ends inside a structure leaves no position, and a null position reads nothing.
    const wchar_t* cut = L"{\"a\":[1,";
    position = cut;
    EXPECT_FALSE(value.FromText(&position));
    EXPECT_EQ(position, nullptr);
    // The position is null from the failed call before, so a caller that goes on in a loop gets a
    // plain failure again.
    EXPECT_FALSE(value.FromText(&position));
    EXPECT_FALSE(second.ReadString(&position));
    EXPECT_FALSE(second.ReadNonStringValues(&position));
    EXPECT_FALSE(second.SetStructure()->ReadStruct(&position));
    // Here the address of the position itself is null, not just the position it points to.
    EXPECT_FALSE(second.SetArray()->ReadArray(nullptr));
}

TEST(JSONPositions, WholeTextReplacesTheValue)
{
    CProcessKeepingLogger log;
    CJSONObjectPtr value;
    value.SetValue(L"old", 1);
    // The copy shares the object with value, so each parse through alias must be visible through
    // value. The value changes from structure to array, back to structure and then to a number,
    // and nothing of the earlier content may remain.
    CJSONObjectPtr alias(value);
    ASSERT_TRUE(alias.FromText(L"[\"new\"]"));
    EXPECT_EQ(Print(value), L"[ \"new\" ]");
    ASSERT_TRUE(alias.FromText(L"{\"n\":2}"));
    EXPECT_EQ(Print(value), L"{ \"n\":2 }");
    ASSERT_TRUE(alias.FromText(L"7"));
    EXPECT_EQ(Print(value), L"7");
}

} // namespace

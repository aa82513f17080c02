/*
 * Checks percent-coding of URLs and mail bodies, phone number cleaning, and the whole path of an
 * SMS: choosing a character encoding, packing 7-bit text, reading hex octets back, and building
 * and parsing PDUs. Fixed tables pin down the exact bytes, and round-trip tests then feed the
 * output of one direction into the other. In those the encoding number picks the alphabet, the
 * packer makes octets, and the hex readers must return the same text. The parser expects a
 * received message and the generator makes a submitted one, so the last test rebuilds the header
 * between them.
 */
#include "Runtime/URLCoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cctype>
#include <string>
#include <vector>

#include "Runtime/CharacterEncodings.h"

namespace
{
// EncodeURL changes its argument in place, so working on a by-value copy lets the tables compare
// it as a plain expression.
std::string Encoded(std::string text)
{
    mu::EncodeURL(text);
    return text;
}

std::string Decoded(std::string text)
{
    mu::DecodeURL(text);
    return text;
}

TEST(URLCoding, EncodeURL)
{
    struct SCase
    {
        std::string m_sInput;
        std::string m_sOutput;
    };
    // Letters, digits and "-._/" pass through; other bytes become '%' and two upper-case hex
    // digits, '~' included. A blank becomes %20, not '+'. The NUL case needs an explicit length,
    // or the string would be empty.
    const SCase cases[] = {
        {"a b/\xC3\xBC.txt", "a%20b/%C3%BC.txt"},
        {"x~y", "x%7Ey"},
        {"AZaz09-._/", "AZaz09-._/"},
        {"?&=+%#", "%3F%26%3D%2B%25%23"},
        {std::string("\0\xFF", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encoded(c.m_sInput), c.m_sOutput) << c.m_sInput;
}

TEST(URLCoding, DecodeURL)
{
    struct SCase
    {
        std::string m_sInput;
        std::string m_sOutput;
    };
    // Decoding is a single pass: "%2B+" gives a plus from the escape and a blank from the bare
    // plus, and the decoded plus is not converted again. In "%%41" the first '%' has no hex digits
    // after it and stays, while %41 still becomes 'A'. Hex digits may be in either case.
    const SCase cases[] = {
        {"a+b%41%4g%", "a bA%4g%"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        // Malformed sequences stay with what follows them.
        {"%", "%"},
        {"%4", "%4"},
        {"50%", "50%"},
        {"%%41", "%A"},
        {"%G1%1G", "%G1%1G"},
        {"%2B+", "+ "},
        {"%00x", std::string("\0x", 2)},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decoded(c.m_sInput), c.m_sOutput) << c.m_sInput;
}

TEST(URLCoding, EncodeDecodeRoundTripsEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    std::string encoded = Encoded(all);
    // The cast matters, since isalnum is undefined for negative values other than EOF.
    for (char c : encoded)
        EXPECT_TRUE(c == '%' || c == '-' || c == '.' || c == '/' || c == '_' || std::isalnum(static_cast<unsigned char>(c)))
            << int(static_cast<unsigned char>(c));
    EXPECT_EQ(Decoded(encoded), all);
    // A real plus survives because encoding turns it into %2B before decoding could read it as a
    // blank.
    EXPECT_EQ(Decoded(Encoded("name with + and % and \xC3\xA9")), "name with + and % and \xC3\xA9");
}

// The part of an Origin or Referer that is compared with the request's Host.
TEST(URLCoding, GetURLAuthority)
{
    const struct
    {
        const char* url;
        const char* authority;
    } cases[] = {
        {"http://example.org:8080/admin/x?y=1", "example.org:8080"},
        {"https://[::1]:12654", "[::1]:12654"},
        {"http://host?q=1", "host"},
        {"http://host#frag", "host"},
        {"http://", ""},
        {"HTTP://host/", ""},
        {"ftp://host/", ""},
        {"null", ""},
        {"", ""},
        {nullptr, ""},
    };
    // The null case needs replacement text here, because a null char pointer must not be streamed.
    for (const auto& c : cases)
        EXPECT_EQ(c.authority, mu::GetURLAuthority(c.url)) << (c.url ? c.url : "(null)");
}

TEST(URLCoding, CharsToMailBody)
{
    char out[64];
    std::memset(out, 'X', sizeof(out));
    EXPECT_EQ(mu::CharsToMailBody("Hi there!", 9, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "Hi%20there%21");

    mu::CharsToMailBody("a\xC3\xA9\n", 4, out, sizeof(out));
    EXPECT_STREQ(out, "a%C3%A9%0A");

    // Stops when 3 or fewer characters of room are left, never past the buffer.
    struct SCase
    {
        int m_iOutSize;
        const char* m_pszOutput;
    };
    // One character may need three places for its escape and one for the terminator, so writing
    // goes on only with at least 4 left. With size 8, "ab" leaves 6 and "%20" leaves 3, so 'c' is
    // not written although it would fit. With size 9 there are 4 left and it is.
    const SCase cases[] = {{1, ""}, {3, ""}, {4, "a"}, {5, "ab"}, {6, "ab%20"}, {8, "ab%20"}, {9, "ab%20c"}};
    for (const auto& c : cases)
    {
        char small[16];
        std::memset(small, 'X', sizeof(small));
        mu::CharsToMailBody("ab c", 4, small, c.m_iOutSize);
        EXPECT_STREQ(small, c.m_pszOutput) << c.m_iOutSize;
        // The first byte after the given size must keep its fill.
        EXPECT_EQ(small[c.m_iOutSize], 'X') << c.m_iOutSize;
    }

    std::memset(out, 'X', sizeof(out));
    // With size 0 not even the terminator is written, so the caller cannot treat the buffer as a
    // string afterwards.
    mu::CharsToMailBody("abc", 3, out, 0);
    EXPECT_EQ(out[0], 'X');
}

TEST(URLCoding, CleanPhoneNumber)
{
    struct SCase
    {
        std::wstring m_wsInput;
        std::wstring m_wsOutput;
        bool m_bInternational;
    };
    // A leading "+" or "00" marks the number as international and is removed, but only if digits
    // follow: "00" alone stays as it is, while "001" becomes "1". Other non-digits are dropped
    // wherever they stand.
    const SCase cases[] = {
        {L"+972-3-555 1234", L"97235551234", true},
        {L"0049 30 1234", L"49301234", true},
        {L"(03) 555-1234", L"035551234", false},
        {L"00", L"00", false},
        {L"001", L"1", true},
        {L"+", L"", false},
        {L"+1", L"1", true},
        {L" +44 20", L"4420", false}, // the prefix counts only at the very beginning
        {L"0\u0661\u0662", L"0", false}, // only ASCII digits are kept
        {L"", L"", false},
    };
    for (const auto& c : cases)
    {
        std::wstring number = c.m_wsInput;
        // Starts as the opposite of the expected value, so the call has to set the flag in both
        // directions.
        bool international = !c.m_bInternational;
        mu::CleanPhoneNumber(number, international);
        EXPECT_EQ(number, c.m_wsOutput);
        EXPECT_EQ(international, c.m_bInternational) << number.size();
    }

    std::wstring text = L"a1b2-3 ";
    mu::RemoveNonDigits(text);
    EXPECT_EQ(text, L"123");
}

TEST(URLCoding, MobileNetworkCodeLength)
{
    // The values test the ends of the range 300 to 399 and the single value 722, with their direct
    // neighbours in the list below.
    const int threeDigits[] = {300, 310, 399, 722};
    const int twoDigits[] = {0, 299, 400, 425, 721, 723};
    for (int code : threeDigits)
        EXPECT_EQ(mu::GetMobileNetworkCodeLength(code), 3) << code;
    for (int code : twoDigits)
        EXPECT_EQ(mu::GetMobileNetworkCodeLength(code), 2) << code;
}

TEST(SMSText, SelectEncodingAndTextFormat)
{
    struct SCase
    {
        std::wstring m_wsText;
        int m_iEncoding;
    };
    const SCase cases[] = {
        {L"Hello", 0}, {L"", 0},     {L"a@$_!\n", 0}, {L"a[b", 1},  {L"a~", 1},
        {L"a\\", 1},   {L"x^y", 1},  {L"{}", 1},      {L"|", 1},    {L"\x7F", 1},
        {L"`", 1},     {L"h\u00e9llo", 2}, {L"[\u00e9", 2}, {L"\u20ac", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mu::SelectSMSCharEncodingForString(c.m_wsText.c_str(), int(c.m_wsText.size())),
                  c.m_iEncoding)
            << c.m_wsText.size();
    // The length counts, not the terminator: with 0 the character is not looked at.
    EXPECT_EQ(mu::SelectSMSCharEncodingForString(L"\u00e9", 0), 0);

    EXPECT_TRUE(mu::IsTextCompatibleWithSMSTextFormat(L""));
    EXPECT_TRUE(mu::IsTextCompatibleWithSMSTextFormat(L"Hello [x] ~\x7F"));
    // 0x1A is the Ctrl-Z code and is refused although it is ASCII, while 0x7F passes.
    EXPECT_FALSE(mu::IsTextCompatibleWithSMSTextFormat(L"end\x1A"));
    EXPECT_FALSE(mu::IsTextCompatibleWithSMSTextFormat(L"\u0080"));
}

TEST(SMSText, SevenBitPacking)
{
    struct SCase
    {
        std::wstring m_wsText;
        std::vector<unsigned char> m_vOctets;
    };
    // Septets are packed from the low bits up. For "Hi", 0x48 takes the lowest bit of 0x69 as its
    // top bit, giving 0xC8, and the remaining bits of 0x69 make 0x34. '$', '@' and '_' have the
    // septets 0x02, 0x00 and 0x11, so their packed bytes show the alphabet is not ASCII.
    const SCase cases[] = {
        {L"hello", {0xE8, 0x32, 0x9B, 0xFD, 0x06}},
        {L"$@_", {0x02, 0x40, 0x04}},
        {L"Hi", {0xC8, 0x34}},
        // Eight septets fill seven octets exactly.
        {L"12345678", {0x31, 0xD9, 0x8C, 0x56, 0xB3, 0xDD, 0x70}},
        {L"", {}},
    };
    for (const auto& c : cases)
    {
        unsigned char out[16];
        // The fill shows whether a spare octet is written after the last one, above all when eight
        // septets end exactly on an octet border.
        std::memset(out, 0xAA, sizeof(out));
        int count = mu::EncodeStringAs7BitSMS(c.m_wsText.c_str(), int(c.m_wsText.size()), out);
        ASSERT_EQ(count, int(c.m_vOctets.size()));
        EXPECT_EQ(std::vector<unsigned char>(out, out + count), c.m_vOctets);
        EXPECT_EQ(out[count], 0xAA) << "wrote past the packed octets";
    }
}

TEST(SMSText, SevenBitUnpacking)
{
    struct SCase
    {
        const char* m_pszHex;
        int m_iSeptets;
        bool m_bResult;
        std::wstring m_wsText;
    };
    // A septet count of -1 means it is derived from the hex length: two octets hold two septets.
    // Septet 0x1B is an escape that selects a second table for the next one. In "1B0A" the next
    // septet is 0x0A shifted up by one, 0x14, which is '^'; in "9B32" it is 0x65, the euro sign.
    const SCase cases[] = {
        {"E8329BFD06", 5, true, L"hello"},
        {"e8329bfd06", 5, true, L"hello"},
        {"1B0A", 2, true, L"^"},
        {"1B14", 2, true, L"{"},
        {"1B0A", 3, false, L""},  // 3 septets take 3 octets
        {"C834", -1, true, L"Hi"},
        {"024004", 3, true, L"$@_"},
        {"31D98C56B3DD70", 8, true, L"12345678"},
        {"", 0, true, L""},
        {"C83", -1, false, L""},   // odd length
        {"C8G4", 2, false, L""},   // not hex
        // An unknown septet after the escape yields nothing; an escape at the end too.
        {"9B01", 2, true, L""},
        {"1B", 1, true, L""},
        {"9B32", 2, true, L"\u20ac"},
        // Characters whose septets differ from ASCII.
        {"01", 1, true, L"\u00a3"},
        {"60", 1, true, L"\u00bf"},
        {"7F", 1, true, L"\u00e0"},
    };
    for (const auto& c : cases)
    {
        std::wstring text = L"old";
        bool result = mu::GetUnicodeStringFrom7BitHexOctets(c.m_pszHex, int(std::strlen(c.m_pszHex)),
                                                            c.m_iSeptets, text);
        EXPECT_EQ(result, c.m_bResult) << c.m_pszHex << " / " << c.m_iSeptets;
        // The text is compared after success only, so its content after a failure is left open.
        if (c.m_bResult)
        {
            EXPECT_EQ(text, c.m_wsText) << c.m_pszHex;
        }
    }
}

TEST(SMSText, SevenBitRoundTripOfThePrintableAlphabet)
{
    // Every character the 7-bit selection keeps in the default alphabet comes back unchanged.
    std::wstring text;
    // Asking the selector about each character keeps the alphabet in one place; those it sends to
    // another encoding are simply left out.
    for (wchar_t c = L' '; c <= L'z'; c++)
        if (mu::SelectSMSCharEncodingForString(&c, 1) == 0)
            text += c;
    text += L"\r\n";
    ASSERT_EQ(mu::SelectSMSCharEncodingForString(text.c_str(), int(text.size())), 0);
    unsigned char octets[140];
    int count = mu::EncodeStringAs7BitSMS(text.c_str(), int(text.size()), octets);
    std::string hex;
    mu::BufferToHex(octets, count, mu::LC_UPPER, hex);
    std::wstring back;
    // The septet count is passed on because octets alone are ambiguous: 7 and 8 septets both take
    // 7 octets.
    ASSERT_TRUE(mu::GetUnicodeStringFrom7BitHexOctets(hex.c_str(), int(hex.size()), int(text.size()), back));
    EXPECT_EQ(back, text);
}

TEST(SMSText, EightBitAndUCS2HexReaders)
{
    std::wstring text;
    // Each character takes four hex digits, high byte first, so a length that is no multiple of
    // four is refused.
    EXPECT_TRUE(mu::GetUnicodeStringFromUCS2HexOctets("20AC0041", 8, text));
    EXPECT_EQ(text, L"\u20acA");
    EXPECT_FALSE(mu::GetUnicodeStringFromUCS2HexOctets("20AC00", 6, text));
    EXPECT_FALSE(mu::GetUnicodeStringFromUCS2HexOctets("20AX", 4, text));
    EXPECT_TRUE(mu::GetUnicodeStringFromUCS2HexOctets("", 0, text));
    EXPECT_EQ(text, L"");

    // Each octet becomes the character with the same code, so FF is U+00FF, and no 7-bit table is
    // involved.
    EXPECT_TRUE(mu::GetUnicodeStringFrom8BitHexOctets("5B41ff", 6, text));
    EXPECT_EQ(text, L"[A\u00ff");
    EXPECT_FALSE(mu::GetUnicodeStringFrom8BitHexOctets("5B4", 3, text));
    EXPECT_FALSE(mu::GetUnicodeStringFrom8BitHexOctets("5Z", 2, text));
}

TEST(SMSPDU, Generate)
{
    struct SCase
    {
        std::wstring m_wsNumber;
        bool m_bInternational;
        std::wstring m_wsText;
        std::string m_sPDU;
    };
    // The first PDU reads: 00 no service centre, 01 submit, 00 message reference, 0C twelve
    // digits, 91 international, the digits swapped in pairs, 00 protocol, 00 coding, 02 length,
    // then the packed text. The coding octet is 00, 04 or 08 for the three encodings. The length
    // counts septets for 7-bit text but octets otherwise, so two UCS-2 characters give 04. A
    // character beyond U+FFFF becomes one U+FFFD.
    const SCase cases[] = {
        {L"972501234567", true, L"Hi", "0001000C91795210325476000002C834"},
        // An odd digit count ends with 'F' and the last digit; national type of address.
        {L"12345", false, L"Hi", "00010005812143F5000002C834"},
        {L"123", false, L"[x]", "000100038121F30004035B785D"},
        {L"12", true, L"\u20acA", "00010002912100080420AC0041"},
        {L"12", true, L"\U0001F600", "000100029121000802FFFD"},
        {L"", false, L"", "0001000081000000"},
    };
    for (const auto& c : cases)
    {
        std::string pdu = "old";
        int octets = mu::GenerateSMSPDU(c.m_wsNumber, c.m_bInternational, c.m_wsText, pdu);
        EXPECT_EQ(pdu, c.m_sPDU);
        // The returned size leaves out the leading service-centre octet, so it is one less than
        // the octets in the hex text.
        EXPECT_EQ(octets, int(c.m_sPDU.size() / 2) - 1);
    }

    // Cut to the encoding's limit.
    struct SLimit
    {
        wchar_t m_wcFill;
        int m_iLimit;
        int m_iUserDataLength;
    };
    // 160 septets are 160 x 7 / 8 = 140 octets, and 70 UCS-2 characters are 140 octets as well.
    // The expected length field follows the unit of each encoding, so it is 160 only for the 7-bit
    // text.
    const SLimit limits[] = {{L'a', 160, 160}, {L'~', 140, 140}, {0x05D0, 70, 140}};
    for (const auto& l : limits)
    {
        std::string pdu;
        std::wstring text(200, l.m_wcFill);
        int octets = mu::GenerateSMSPDU(L"1234", false, text, pdu);
        // "000100", address (2 + 2 + 4), PID, DCS, then the user data length; each
        // encoding's limit fills 140 octets.
        ASSERT_EQ(pdu.size(), 2u * (10 + 140)) << l.m_iLimit;
        // The length field starts after 3 header octets, 4 address octets, protocol and coding: 9
        // octets, or 18 hex digits.
        EXPECT_EQ(std::stoi(pdu.substr(18, 2), nullptr, 16), l.m_iUserDataLength);
        EXPECT_EQ(octets, 9 + 140);
    }

    // An address holds at most 20 digits; a longer one would break the length field.
    std::string pdu = "old";
    // 20 digits take 10 octets; with 2 octets before the address, 2 for its length and type, 3 for
    // protocol, coding and length, and 1 of text, that makes 18. One digit more returns 0 and
    // clears the old PDU.
    EXPECT_EQ(mu::GenerateSMSPDU(std::wstring(20, L'1'), true, L"x", pdu), 18);
    EXPECT_EQ(mu::GenerateSMSPDU(std::wstring(21, L'1'), true, L"x", pdu), 0);
    EXPECT_EQ(pdu, "");
}

TEST(SMSPDU, Parse)
{
    struct SCase
    {
        std::string m_sPDU;
        bool m_bResult;
        std::wstring m_wsSender;
        bool m_bInternational;
        std::wstring m_wsText;
        const char* m_pszEncoding;
    };
    // A received message has no message reference, but carries a 7-octet time stamp between coding
    // and length. The low two bits of the first octet must be 00, so 04 and 24 pass while 05 and
    // 01 do not. Coding 12 is refused, and the type octet 81 or 91 sets the international flag.
    const SCase cases[] = {
        {"00040C9179521032547600005210211100000002C834", true, L"972501234567", true, L"Hi", "PDU/7-bit"},
        {"00040C9179521032547600125210211100000002C834", false, L"", false, L"", nullptr},
        {"00040C8179521032547600005210211100000002C834", true, L"972501234567", false, L"Hi", "PDU/7-bit"},
        // A service-centre address is skipped; bits other than the type are not read.
        {"07917283010010F5240B917208020000F0000052102111000000" "05E8329BFD06", true, L"27802000000", true,
         L"hello", "PDU/7-bit"},
        {"07917283010010F5040B917208020000F00004521021110000000448692121", true, L"27802000000", true,
         L"Hi!!", "PDU/8-bit"},
        {"07917283010010F5040B917208020000F0000852102111000000040041 20AC", false, L"", false, L"", nullptr},
        {"07917283010010F5040B917208020000F000085210211100000004004120AC", true, L"27802000000", true,
         L"A\u20ac", "PDU/UCS-2"},
        {"0004058121436587000052102111000000053A", false, L"", false, L"", nullptr}, // odd digits need 'F'
        {"000405812143F5000052102111000000053A", false, L"", false, L"", nullptr},   // 7-bit too short
        // The first octet must be SMS-DELIVER.
        {"00050C9179521032547600005210211100000002C834", false, L"", false, L"", nullptr},
        {"00010C9179521032547600005210211100000002C834", false, L"", false, L"", nullptr},
        // Non-digits in the address.
        {"00040C91795210325A7600005210211100000002C834", false, L"", false, L"", nullptr},
        // Truncated at every field.
        {"", false, L"", false, L"", nullptr},
        {"0", false, L"", false, L"", nullptr},
        {"0704", false, L"", false, L"", nullptr},
        {"00040C91795210", false, L"", false, L"", nullptr},
        {"00040C91795210325476000052102111000000", false, L"", false, L"", nullptr},
        {"00040C9179521032547600005210211100000002C8", false, L"", false, L"", nullptr},
        // 8-bit and UCS-2 data must match the user data length exactly.
        {"000402812100045210211100000002414243", false, L"", false, L"", nullptr},
        {"0004028121000452102111000000024142", true, L"12", false, L"AB", "PDU/8-bit"},
        {"00040281210004521021110000000241 2", false, L"", false, L"", nullptr},
        {"000402812100085210211100000002004", false, L"", false, L"", nullptr},
    };
    for (const auto& c : cases)
    {
        const char* encoding = nullptr;
        std::wstring sender, text;
        bool international = !c.m_bInternational;
        bool result = mu::ParseSMSPDU(c.m_sPDU.c_str(), int(c.m_sPDU.size()), &encoding, sender,
                                      international, text);
        EXPECT_EQ(result, c.m_bResult) << c.m_sPDU;
        // After a refusal the outputs are not compared, so the expected values in those rows are
        // mere placeholders.
        if (!c.m_bResult || !result)
            continue;
        EXPECT_EQ(sender, c.m_wsSender) << c.m_sPDU;
        EXPECT_EQ(international, c.m_bInternational) << c.m_sPDU;
        EXPECT_EQ(text, c.m_wsText) << c.m_sPDU;
        EXPECT_STREQ(encoding, c.m_pszEncoding) << c.m_sPDU;
    }
}

// A PDU built for sending reads back as a delivered message once its submit header is
// replaced by a deliver header (first octet 04, no message reference, a time stamp).
TEST(SMSPDU, GeneratedMessagesParseBack)
{
    // The first three texts lead to 7-bit, 8-bit and UCS-2 in turn; the last fills a 7-bit message
    // to its limit.
    const std::wstring texts[] = {L"Meeting at 10:30, gate B_2 @ $5", L"Braces {x} and [y]",
                                  L"\u05e9\u05dc\u05d5\u05dd \u20ac", std::wstring(160, L'z')};
    for (const auto& text : texts)
    {
        std::string pdu;
        ASSERT_GT(mu::GenerateSMSPDU(L"972501234567", true, text, pdu), 0);
        // 00 | 01 | 00 | address (2 + 2 + 12) | PID | DCS | UDL + data
        std::string address = pdu.substr(6, 16);
        std::string delivered = "0004" + address + pdu.substr(22, 4) + "52102111000000" + pdu.substr(26);
        const char* encoding = nullptr;
        std::wstring sender, back;
        bool international = false;
        ASSERT_TRUE(mu::ParseSMSPDU(delivered.c_str(), int(delivered.size()), &encoding, sender,
                                    international, back))
            << delivered;
        EXPECT_EQ(back, text);
        EXPECT_EQ(sender, L"972501234567");
        EXPECT_TRUE(international);
    }
}
} // namespace

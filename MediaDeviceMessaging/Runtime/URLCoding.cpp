/*
 * Converts text to and from the forms it travels in: percent-escapes for URLs and mail links, and
 * hex-text PDUs for SMS. For sending, GenerateSMSPDU lets SelectSMSCharEncodingForString choose an
 * encoding, cuts the text to that encoding's limit and appends octet after octet as hex. For
 * receiving, ParseSMSPDU walks the hex with a CHexReader in strict field order, then hands the
 * remaining digits to the decoder that the data coding scheme selects.
 */
#include "Runtime/URLCoding.h"

#include <cstring>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

namespace
{
const char kHexDigits[] = "0123456789ABCDEF";

// Both tables are indexed by ESMSCharEncoding, so their order must follow the enum. Each limit
// fills the same 140 octets: 160 septets are 1120 bits, and 70 UCS-2 characters take two octets
// each.
const int kSMSCharLimits[3] = {160, 140, 70};
const int kSMSDataCodingSchemes[3] = {0x00, 0x04, 0x08};

const int kGSMEscape = 27;
const int kMaxAddressDigits = 20;

// The GSM 7-bit default alphabet; the escape (27) is not a character.
const wchar_t kGSMDefaultAlphabet[128] = {
    L'@',    0x00A3, L'$',   0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,
    0x00F2,  0x00C7, L'\n',  0x00D8, 0x00F8, L'\r',  0x00C5, 0x00E5,
    0x0394,  L'_',   0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,
    0x03A3,  0x0398, 0x039E, 0,      0x00C6, 0x00E6, 0x00DF, 0x00C9,
    L' ',    L'!',   L'"',   L'#',   0x00A4, L'%',   L'&',   L'\'',
    L'(',    L')',   L'*',   L'+',   L',',   L'-',   L'.',   L'/',
    L'0',    L'1',   L'2',   L'3',   L'4',   L'5',   L'6',   L'7',
    L'8',    L'9',   L':',   L';',   L'<',   L'=',   L'>',   L'?',
    0x00A1,  L'A',   L'B',   L'C',   L'D',   L'E',   L'F',   L'G',
    L'H',    L'I',   L'J',   L'K',   L'L',   L'M',   L'N',   L'O',
    L'P',    L'Q',   L'R',   L'S',   L'T',   L'U',   L'V',   L'W',
    L'X',    L'Y',   L'Z',   0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,
    0x00BF,  L'a',   L'b',   L'c',   L'd',   L'e',   L'f',   L'g',
    L'h',    L'i',   L'j',   L'k',   L'l',   L'm',   L'n',   L'o',
    L'p',    L'q',   L'r',   L's',   L't',   L'u',   L'v',   L'w',
    L'x',    L'y',   L'z',   0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

// The known characters of the extension table (the septet after an escape); 0 when unknown.
wchar_t GSMExtensionChar(int septet)
{
    switch (septet)
    {
    case 0x0A: return L'\f';
    case 0x14: return L'^';
    case 0x28: return L'{';
    case 0x29: return L'}';
    case 0x2F: return L'\\';
    case 0x3C: return L'[';
    case 0x3D: return L'~';
    case 0x3E: return L']';
    case 0x40: return L'|';
    case 0x65: return 0x20AC;
    default: return 0;
    }
}

bool IsUnreservedURLByte(unsigned char c)
{
    // '/' passes unescaped so that a path keeps its separators; '%' does not, so it is escaped
    // too.
    return c == '-' || c == '.' || c == '/' || c == '_' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiLetterOrDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void AppendHexByte(std::string& text, int value)
{
    text += kHexDigits[(value >> 4) & 0x0F];
    text += kHexDigits[value & 0x0F];
}

// A cursor over hex text that reads one octet (two hex digits) at a time.
class CHexReader
{
public:
    CHexReader(const char* text, int length) : m_pText(text), m_iLength(length), m_iPosition(0) {}

    int Remaining() const { return m_iLength - m_iPosition; }
    const char* Current() const { return m_pText + m_iPosition; }

    // The octet's value, or -1 when fewer than two digits remain or they are not hex.
    int ReadOctet()
    {
        if (Remaining() < 2)
            return -1;
        int value = mu::HexTwoCharsToInt(Current());
        // The position moves only on success, so a read after a failed one fails as well.
        // ParseSMSPDU can therefore read two fields and then test both.
        if (value >= 0)
            m_iPosition += 2;
        return value;
    }

    bool Skip(int count)
    {
        if (count < 0 || count > Remaining())
            return false;
        m_iPosition += count;
        return true;
    }

private:
    const char* m_pText;
    int m_iLength;
    int m_iPosition;
};
} // namespace

namespace mu
{
void EncodeURL(std::string& text)
{
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text)
    {
        unsigned char c = static_cast<unsigned char>(ch);
        if (IsUnreservedURLByte(c))
        {
            encoded += ch;
        }
        else
        {
            // Text that is already encoded changes again on a second pass: "a b" gives "a%20b",
            // then "a%2520b".
            encoded += '%';
            AppendHexByte(encoded, c);
        }
    }
    text.swap(encoded);
}

std::string GetURLAuthority(const char* url)
{
    std::string text(url ? url : "");
    size_t start;
    if (text.compare(0, 7, "http://") == 0)
        start = 7;
    else if (text.compare(0, 8, "https://") == 0)
        start = 8;
    else
        return std::string();
    size_t end = text.find_first_of("/?#", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void DecodeURL(std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    size_t size = text.size();
    for (size_t i = 0; i < size; i++)
    {
        char c = text[i];
        if (c == '+')
        {
            decoded += ' ';
            continue;
        }
        // An escape needs two characters after the '%': "%41" passes with 0 + 2 < 3, while "%4" is
        // copied unchanged.
        if (c == '%' && i + 2 < size)
        {
            int value = HexTwoCharsToInt(text.c_str() + i + 1);
            if (value >= 0)
            {
                decoded += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        decoded += c;
    }
    text.swap(decoded);
}

int CharsToMailBody(const char* text, int length, char* out, int outSize)
{
    if (out == nullptr || outSize <= 0)
        return 0;
    if (text == nullptr)
        length = 0;
    int written = 0;
    // A pass writes at most three characters, so asking for more than three free ones keeps a
    // place for the NUL and never splits an escape.
    for (int i = 0; i < length && outSize - written > 3; i++)
    {
        // Unsigned because c >> 4 indexes the digit table: 0xE9 gives 14 and 9, so %E9, where a
        // negative char would give a negative index.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsAsciiLetterOrDigit(c))
        {
            out[written++] = static_cast<char>(c);
        }
        else
        {
            out[written++] = '%';
            out[written++] = kHexDigits[c >> 4];
            out[written++] = kHexDigits[c & 0x0F];
        }
    }
    out[written] = '\0';
    return 0;
}

void RemoveNonDigits(std::wstring& text)
{
    size_t kept = 0;
    // Writing into the string being read works because kept never gets ahead of the reading
    // position: "12-3" becomes "1233", and the resize cuts it to "123".
    for (wchar_t c : text)
        if (c >= L'0' && c <= L'9')
            text[kept++] = c;
    text.resize(kept);
}

void CleanPhoneNumber(std::wstring& number, bool& international)
{
    international = false;
    // The prefix must be examined before RemoveNonDigits, which would drop the '+'. "0049 30"
    // becomes "4930" with the flag set; a lone "00" stays as two digits.
    if (number.size() > 2 && number[0] == L'0' && number[1] == L'0')
    {
        international = true;
        number.erase(0, 2);
    }
    else if (number.size() > 1 && number[0] == L'+')
    {
        international = true;
        number.erase(0, 1);
    }
    RemoveNonDigits(number);
}

int GetMobileNetworkCodeLength(int mobileCountryCode)
{
    return (mobileCountryCode >= 300 && mobileCountryCode <= 399) || mobileCountryCode == 722 ? 3 : 2;
}

int SelectSMSCharEncodingForString(const wchar_t* text, int length)
{
    if (text == nullptr)
        return SMSCE_GSM_7BIT;
    // Finding an 8-bit character does not end the scan, since a later one of 128 or above must
    // still switch the whole message to UCS-2.
    int encoding = SMSCE_GSM_7BIT;
    for (int i = 0; i < length; i++)
    {
        unsigned int c = static_cast<unsigned int>(text[i]);
        if (c >= 128)
            return SMSCE_UCS2;
        // The grave accent has no place in the GSM alphabet (its septet reads as an inverted
        // question mark), so it goes as 8-bit data like the other missing characters.
        if (c == '[' || c == '\\' || c == ']' || c == '^' || c == '`' || c > 'z')
            encoding = SMSCE_8BIT;
    }
    return encoding;
}

bool IsTextCompatibleWithSMSTextFormat(const std::wstring& text)
{
    // In text mode a GSM modem takes Ctrl-Z as the end of the message, so one inside the text
    // would cut it short.
    for (wchar_t c : text)
        if (static_cast<unsigned int>(c) > 127 || c == 26)
            return false;
    return true;
}

int EncodeStringAs7BitSMS(const wchar_t* text, int length, unsigned char* out)
{
    if (text == nullptr || out == nullptr || length <= 0)
        return 0;
    // Rounds the bits up to whole octets: 3 characters take 21 bits and so 3 octets, 160 take
    // exactly 140. The caller's buffer must hold that many.
    int octets = static_cast<int>((7LL * length + 7) / 8);
    // The packing below only ORs bits in, so the octets must start at zero; this also leaves the
    // padding bits zero.
    std::memset(out, 0, static_cast<size_t>(octets));
    for (int i = 0; i < length; i++)
    {
        wchar_t c = text[i];
        unsigned int septet;
        // These three have GSM codes that differ from ASCII. Other characters keep their low seven
        // bits, so characters such as '[' must have been ruled out by
        // SelectSMSCharEncodingForString.
        if (c == L'@')
            septet = 0;
        else if (c == L'$')
            septet = 2;
        else if (c == L'_')
            septet = 17;
        else
            septet = static_cast<unsigned int>(c) & 0x7F;
        // Septet i starts at bit 7 x i, counted from the lowest bit of the first octet. In "ab",
        // 'b' (0x62) gets index 0 and shift 7: its lowest bit goes to octet 0 and 0x62 >> 1 = 0x31
        // to octet 1, giving 61 31.
        long long bit = 7LL * i;
        int index = static_cast<int>(bit / 8);
        int shift = static_cast<int>(bit % 8);
        out[index] |= static_cast<unsigned char>(septet << shift);
        // At a shift of 0 or 1 the septet fits in one octet. The eighth of eight characters has
        // index 6 and shift 1, so the test keeps it from writing past the seven octets counted.
        if (shift > 1)
            out[index + 1] |= static_cast<unsigned char>(septet >> (8 - shift));
    }
    return octets;
}

int GenerateSMSPDU(const std::wstring& number, bool international, const std::wstring& text,
                   std::string& pdu)
{
    CFunctionSwitch fs("MU::GSP");
    pdu.clear();
    // The address length field counts semi-octets and an address holds at most 20 digits.
    int digits = static_cast<int>(number.size());
    if (digits > kMaxAddressDigits)
        return 0;

    int encoding = SelectSMSCharEncodingForString(text.c_str(), static_cast<int>(text.size()));
    int count = static_cast<int>(text.size());
    if (count > kSMSCharLimits[encoding])
        count = kSMSCharLimits[encoding];

    // Service-centre length 0, so the modem uses its own setting; then 01 for SMS-SUBMIT without a
    // validity period, and message reference 00.
    pdu = "000100";
    AppendHexByte(pdu, digits);
    AppendHexByte(pdu, international ? 0x91 : 0x81);
    // Digits go out swapped in pairs, an odd last one behind an 'F': "491" gives "94F1".
    // Characters are copied as they are, so number must hold only digits, as CleanPhoneNumber
    // leaves it.
    for (int i = 0; i < digits; i += 2)
    {
        if (i + 1 < digits)
        {
            pdu += static_cast<char>(number[i + 1]);
            pdu += static_cast<char>(number[i]);
        }
        else
        {
            pdu += 'F';
            pdu += static_cast<char>(number[i]);
        }
    }
    AppendHexByte(pdu, 0x00);
    AppendHexByte(pdu, kSMSDataCodingSchemes[encoding]);
    // The length field counts septets for 7-bit text but octets for the others, hence the doubling
    // for UCS-2: 70 characters give 140.
    AppendHexByte(pdu, encoding == SMSCE_UCS2 ? 2 * count : count);

    if (encoding == SMSCE_8BIT)
    {
        for (int i = 0; i < count; i++)
            AppendHexByte(pdu, static_cast<int>(text[i]) & 0xFF);
    }
    else if (encoding == SMSCE_UCS2)
    {
        for (int i = 0; i < count; i++)
        {
            unsigned int c = static_cast<unsigned int>(text[i]);
            // Four hex digits cannot hold a character beyond the basic plane.
            if (c > 0xFFFF)
                c = 0xFFFD;
            AppendHexByte(pdu, static_cast<int>(c >> 8));
            AppendHexByte(pdu, static_cast<int>(c & 0xFF));
        }
    }
    else
    {
        unsigned char octets[140];
        int octetCount = EncodeStringAs7BitSMS(text.c_str(), count, octets);
        for (int i = 0; i < octetCount; i++)
            AppendHexByte(pdu, octets[i]);
    }
    // For the international number "491" and the text "ab", the PDU 000100039194F10000026131 has
    // 24 digits, so 12 octets, and 11 is returned.
    return static_cast<int>(pdu.size() / 2) - 1;
}

bool ParseSMSPDU(const char* pdu, int length, const char** encodingName, std::wstring& sender,
                 bool& international, std::wstring& text)
{
    CFunctionSwitch fs("MU::PSP");
    if (pdu == nullptr || length < 0)
        return false;
    CHexReader reader(pdu, length);

    int serviceCentreLength = reader.ReadOctet();
    // The length counts octets, so twice as many digits are skipped; the service centre's address
    // is not used.
    if (serviceCentreLength < 0 || !reader.Skip(2 * serviceCentreLength))
        return false;

    int firstOctet = reader.ReadOctet();
    if (firstOctet < 0 || (firstOctet & 0x03) != 0)
        return false;

    int digits = reader.ReadOctet();
    int addressType = reader.ReadOctet();
    if (digits < 0 || addressType < 0)
        return false;
    // Checked up front because the loop reads through Current, which does not test for room. An
    // odd count is rounded up to a full pair: 3 digits occupy 4 characters.
    if ((digits + 1) / 2 * 2 > reader.Remaining())
        return false;
    std::wstring number;
    for (int i = 0; i < digits; i += 2)
    {
        const char* pair = reader.Current();
        if (i + 1 < digits)
        {
            // The second character of a pair is the earlier digit, so "94F1" with a count of 3
            // reads as "491".
            if (pair[0] < '0' || pair[0] > '9' || pair[1] < '0' || pair[1] > '9')
                return false;
            number += static_cast<wchar_t>(pair[1]);
            number += static_cast<wchar_t>(pair[0]);
        }
        else
        {
            if ((pair[0] != 'F' && pair[0] != 'f') || pair[1] < '0' || pair[1] > '9')
                return false;
            number += static_cast<wchar_t>(pair[1]);
        }
        reader.Skip(2);
    }
    // The sender and the flag are set before the remaining fields are read, so they can change
    // even when the function then returns false.
    sender = number;
    // Bits 4 to 6 hold the type of number, and 1 means international: 0x91 gives 1, 0x81 gives 0.
    international = ((addressType >> 4) & 0x07) == 1;

    // Protocol identifier, data coding scheme, 7-octet time stamp, user data length.
    if (reader.Remaining() < 20)
        return false;
    int protocolId = reader.ReadOctet();
    int codingScheme = reader.ReadOctet();
    if (protocolId < 0 || codingScheme < 0)
        return false;
    for (int i = 0; i < 7; i++)
        if (reader.ReadOctet() < 0)
            return false;
    int userDataLength = reader.ReadOctet();
    if (userDataLength < 0)
        return false;

    const char* name = nullptr;
    bool result = false;
    switch (codingScheme)
    {
    case 0x04:
        if (reader.Remaining() != 2 * userDataLength)
            return false;
        name = "PDU/8-bit";
        result = GetUnicodeStringFrom8BitHexOctets(reader.Current(), reader.Remaining(), text);
        break;
    case 0x08:
        if (reader.Remaining() != 2 * userDataLength)
            return false;
        name = "PDU/UCS-2";
        result = GetUnicodeStringFromUCS2HexOctets(reader.Current(), reader.Remaining(), text);
        break;
    // Here the length counts septets, so the decoder compares it with the number of digits.
    case 0x00:
        name = "PDU/7-bit";
        result = GetUnicodeStringFrom7BitHexOctets(reader.Current(), reader.Remaining(),
                                                   userDataLength, text);
        break;
    default:
        return false;
    }
    // The name is also reported when the decoder fails, but not after one of the earlier returns.
    if (encodingName != nullptr)
        *encodingName = name;
    return result;
}

bool GetUnicodeStringFrom7BitHexOctets(const char* hex, int length, int septetCount,
                                       std::wstring& text)
{
    if (length < 0 || length % 2 != 0 || (hex == nullptr && length > 0))
        return false;
    long long count = septetCount;
    if (count >= 0)
    {
        // The digits must be exactly the octets that the septets pack into: 8 septets need 7
        // octets, or 14 digits.
        if (length != 2 * ((7 * count + 7) / 8))
            return false;
    }
    else
    {
        // A hex digit carries four bits, so this is how many whole septets the digits can hold: 14
        // digits give 56 / 7 = 8.
        count = (4LL * length) / 7;
    }

    text.clear();
    unsigned int bits = 0;
    int bitCount = 0;
    long long produced = 0;
    bool escaped = false;
    for (int i = 0; i < length; i += 2)
    {
        int octet = HexTwoCharsToInt(hex + i);
        if (octet < 0)
            return false;
        // The new octet goes above the bits left from the one before. For "6131" and two septets,
        // 0x61 yields 'a' and leaves one zero bit; 0x31 << 1 then gives 0x62, 'b'.
        bits |= static_cast<unsigned int>(octet) << bitCount;
        bitCount += 8;
        // The limit keeps padding out of the text: 7 septets use 49 of 56 bits, and 7 spare zero
        // bits would otherwise read as '@'.
        while (bitCount >= 7 && produced < count)
        {
            int septet = static_cast<int>(bits & 0x7F);
            bits >>= 7;
            bitCount -= 7;
            produced++;
            if (escaped)
            {
                // The septet after an escape is used up even when the table does not know it, and
                // then adds no character.
                escaped = false;
                wchar_t c = GSMExtensionChar(septet);
                if (c != 0)
                    text += c;
            }
            else if (septet == kGSMEscape)
            {
                escaped = true;
            }
            else
            {
                text += kGSMDefaultAlphabet[septet];
            }
        }
    }
    return true;
}

bool GetUnicodeStringFrom8BitHexOctets(const char* hex, int length, std::wstring& text)
{
    if (length < 0 || length % 2 != 0 || (hex == nullptr && length > 0))
        return false;
    std::wstring result;
    result.reserve(static_cast<size_t>(length / 2));
    for (int i = 0; i < length; i += 2)
    {
        int value = HexTwoCharsToInt(hex + i);
        if (value < 0)
            return false;
        result += static_cast<wchar_t>(value);
    }
    // Swapped in only after every digit has been read, so a failure leaves the caller's text as it
    // was.
    text.swap(result);
    return true;
}

bool GetUnicodeStringFromUCS2HexOctets(const char* hex, int length, std::wstring& text)
{
    if (length < 0 || length % 4 != 0 || (hex == nullptr && length > 0))
        return false;
    std::wstring result;
    result.reserve(static_cast<size_t>(length / 4));
    for (int i = 0; i < length; i += 4)
    {
        int high = HexTwoCharsToInt(hex + i);
        int low = HexTwoCharsToInt(hex + i + 2);
        if (high < 0 || low < 0)
            return false;
        // "20AC" is read as 0x20 and 0xAC and joined to 0x20AC.
        result += static_cast<wchar_t>((high << 8) | low);
    }
    text.swap(result);
    return true;
}
} // namespace mu

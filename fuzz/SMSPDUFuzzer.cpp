// Feeds arbitrary text to the reader of SMS-DELIVER PDUs as a modem reports them (hex text)
// and to the hex octet decoders on their own. The first byte is the septet count given to the
// 7-bit decoder (255 for none); the rest is the text. What decodes must hold as many
// characters as the text has octets (8-bit) or octet pairs (UCS-2), and write back as the same
// hex digits.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Runtime/URLCoding.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

std::string Upper(const char* text, size_t length)
{
    std::string out(text, length);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string Hex(const std::wstring& text, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (wchar_t c : text)
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out += kDigits[(static_cast<unsigned int>(c) >> shift) & 0x0F];
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const int septets = data[0] == 255 ? -1 : data[0];
    const char* hex = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);

    const char* encoding = nullptr;
    std::wstring sender, text;
    bool international = false;
    if (mu::ParseSMSPDU(hex, length, &encoding, sender, international, text))
    {
        Check(encoding != nullptr);
        Check(sender.size() <= 255);
        for (wchar_t c : sender)
            Check(c >= L'0' && c <= L'9');
    }

    std::wstring seven;
    if (mu::GetUnicodeStringFrom7BitHexOctets(hex, length, septets, seven))
    {
        const long long count = septets >= 0 ? septets : (4LL * length) / 7;
        Check(static_cast<long long>(seven.size()) <= count);
    }

    std::wstring eight;
    if (mu::GetUnicodeStringFrom8BitHexOctets(hex, length, eight))
    {
        Check(eight.size() * 2 == static_cast<size_t>(length));
        Check(Hex(eight, 2) == Upper(hex, static_cast<size_t>(length)));
    }

    std::wstring ucs2;
    if (mu::GetUnicodeStringFromUCS2HexOctets(hex, length, ucs2))
    {
        Check(ucs2.size() * 4 == static_cast<size_t>(length));
        Check(Hex(ucs2, 4) == Upper(hex, static_cast<size_t>(length)));
    }
    return 0;
}

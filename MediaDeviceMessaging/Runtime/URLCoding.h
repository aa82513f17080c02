#pragma once

// Percent-coding for URLs and mail links, telephone number cleaning, and SMS messages in
// the PDU form of GSM modems (SMS-SUBMIT built, SMS-DELIVER read) with the GSM 7-bit
// default alphabet, 8-bit data and UCS-2. Hex digits written are upper-case. No state.

#include <string>

namespace mu
{
// SMS character encodings, as written in the data coding scheme.
enum ESMSCharEncoding
{
    SMSCE_GSM_7BIT = 0, // data coding scheme 0x00, at most 160 characters
    SMSCE_8BIT = 1,     // 0x04, at most 140 characters
    SMSCE_UCS2 = 2      // 0x08, at most 70 characters
};

// URL and mail texts.
// In place: every byte other than '-', '.', '/', '0'..'9', 'A'..'Z', '_', 'a'..'z' becomes %XX.
void EncodeURL(std::string& text);
// In place: '+' becomes a space, %XX (either case) the byte; any other '%' stays as it is.
void DecodeURL(std::string& text);
// Letters and digits copied, every other byte %XX; stops when 3 or fewer characters of room
// are left; the output always ends with a NUL (when outSize > 0). Returns 0.
int CharsToMailBody(const char* text, int length, char* out, int outSize);
// The host and port of an absolute http or https URL ("http://host:port/..."); empty for any
// other text (a null pointer too).
std::string GetURLAuthority(const char* url);

// Telephone numbers.
void RemoveNonDigits(std::wstring& text);
// A leading "00" (more than two characters) or '+' (more than one) sets the international flag
// and is removed; then every non-digit is removed.
void CleanPhoneNumber(std::wstring& number, bool& international);
// 3 for the mobile country codes 300 to 399 and 722, else 2.
int GetMobileNetworkCodeLength(int mobileCountryCode);

// SMS.
// UCS-2 when any character is 128 or above; else 8-bit when any is '[', '\', ']', '^', '`' or
// above 'z'; else the GSM 7-bit alphabet.
int SelectSMSCharEncodingForString(const wchar_t* text, int length);
// Every character is 127 or below and none is 26 (Ctrl-Z); true for an empty text.
bool IsTextCompatibleWithSMSTextFormat(const std::wstring& text);
// Packs the characters as septets into (7 x length + 7) / 8 octets and returns that count.
int EncodeStringAs7BitSMS(const wchar_t* text, int length, unsigned char* out);
// An SMS-SUBMIT PDU as hex text; returns its octet count without the service-centre length
// octet, or 0 (pdu empty) for a number of more than 20 digits.
int GenerateSMSPDU(const std::wstring& number, bool international, const std::wstring& text,
                   std::string& pdu);
// Reads an SMS-DELIVER PDU given as hex text; encodingName receives "PDU/7-bit", "PDU/8-bit"
// or "PDU/UCS-2".
bool ParseSMSPDU(const char* pdu, int length, const char** encodingName, std::wstring& sender,
                 bool& international, std::wstring& text);
// Unpacks GSM 7-bit text; a negative septet count is taken as (length x 4) / 7.
bool GetUnicodeStringFrom7BitHexOctets(const char* hex, int length, int septetCount,
                                       std::wstring& text);
// Each pair of hex digits becomes one character.
bool GetUnicodeStringFrom8BitHexOctets(const char* hex, int length, std::wstring& text);
// Each group of four hex digits becomes one character (big-endian 16-bit value).
bool GetUnicodeStringFromUCS2HexOctets(const char* hex, int length, std::wstring& text);
} // namespace mu

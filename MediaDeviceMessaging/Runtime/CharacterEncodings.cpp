/*
 * Converts between wide text and UTF-8, and between bytes and hexadecimal or Base64 text, and adds
 * a hex dump and a CRC-7. Most public functions are thin overloads over the helpers in the unnamed
 * namespace, which are templates where several character types need the same code. Conversions
 * into caller buffers return the count written and stop when the buffer is full; whether a NUL
 * follows differs between the families. Measuring and encoding UTF-8 both read through
 * NextCodePoint, so they skip the same characters and agree on the length.
 */
#include "Runtime/CharacterEncodings.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace mu
{

namespace
{

// Temporaries under this many bytes live on the stack.
const int kStackBufferBytes = 1000;

// Lies above every code point, so it cannot be mistaken for a real character.
const uint32_t kDropped = 0xFFFFFFFFu;
// One below the top of the Unicode range, so 0x10FFFF itself is dropped too.
const uint32_t kLastWritable = 0x10FFFE;

inline bool IsHighSurrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }
inline bool IsSurrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

inline uint32_t UnitValue(wchar_t c) { return static_cast<uint32_t>(c); }
inline uint32_t UnitValue(unsigned short c) { return c; }
// unsigned long may have 64 bits. Testing before the cast keeps a large value from losing its
// upper bits and passing as an ordinary character.
inline uint32_t UnitValue(unsigned long c) { return c > kLastWritable ? kDropped : static_cast<uint32_t>(c); }

// The code point starting at text[i]; advances i past it. A surrogate pair gives its
// combined character, any other surrogate and anything above 0x10FFFE give kDropped.
template <typename T>
uint32_t NextCodePoint(const T* text, int count, int& i)
{
    uint32_t code = UnitValue(text[i++]);
    if (!IsSurrogate(code))
        return code > kLastWritable ? kDropped : code;
    // A high surrogate without a low one consumes only itself. The unit after it is read afresh on
    // the next call, so D83D 0041 drops the first unit and keeps 'A'.
    if (IsHighSurrogate(code) && i < count)
    {
        uint32_t low = UnitValue(text[i]);
        if (IsLowSurrogate(low))
        {
            ++i;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            return code > kLastWritable ? kDropped : code;
        }
    }
    return kDropped;
}

// Returns 0 for kDropped and anything else past kLastWritable.
inline int Utf8Length(uint32_t code)
{
    if (code < 0x80)
        return 1;
    if (code < 0x800)
        return 2;
    if (code < 0x10000)
        return 3;
    if (code <= kLastWritable)
        return 4;
    return 0;
}

// Needs n from Utf8Length for the same code and room for n bytes. The lead byte carries the top
// bits and each later byte six more: 0x20AC becomes E2 82 AC, 0x1F600 becomes F0 9F 98 80.
inline void PutUtf8(uint32_t code, int n, char* out)
{
    switch (n)
    {
    case 1:
        out[0] = static_cast<char>(code);
        break;
    case 2:
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        break;
    case 3:
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        break;
    case 4:
        out[0] = static_cast<char>(0xF0 | (code >> 18));
        out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (code & 0x3F));
        break;
    default:
        break;
    }
}

template <typename T>
int MeasureUtf8(const T* text, int count)
{
    if (text == nullptr || count <= 0)
        return 0;
    // One unit can need three bytes, so the sum may pass the int range before it is capped.
    long long total = 0;
    for (int i = 0; i < count;)
    {
        uint32_t code = NextCodePoint(text, count, i);
        if (code != kDropped)
            total += Utf8Length(code);
    }
    // Kept below INT_MAX so that a caller can always add room for the NUL.
    return total < INT_MAX ? static_cast<int>(total) : INT_MAX - 1;
}

// Writes whole characters only and returns the bytes used, without the NUL. A null text counts as
// empty and still gets its NUL.
template <typename T>
int EncodeUtf8(const T* text, int count, char* out, int size)
{
    if (out == nullptr || size <= 0)
        return 0;
    int pos = 0;
    if (text != nullptr)
    {
        for (int i = 0; i < count;)
        {
            uint32_t code = NextCodePoint(text, count, i);
            if (code == kDropped)
                continue;
            int n = Utf8Length(code);
            // Stops at the first character that does not fit instead of trying later, shorter
            // ones, so the output is a prefix of the full conversion and never ends inside a
            // sequence.
            if (n > size - pos)
                break;
            PutUtf8(code, n, out + pos);
            pos += n;
        }
    }
    // When the bytes fill the buffer exactly there is no NUL, so a result equal to size means
    // unterminated text.
    if (pos < size)
        out[pos] = '\0';
    return pos;
}

// Decodes at most maxChars characters; see the header for where decoding stops.
int DecodeUtf8(const char* text, int length, wchar_t* out, int maxChars, const char** errorPosition)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    int n = 0;
    while (i < length && n < maxChars)
    {
        unsigned b = p[i];
        int follow;
        uint32_t code;
        // The smallest code that needs a sequence of this length; anything below it is an overlong
        // form.
        uint32_t minimum;
        if (b < 0x80)
        {
            out[n++] = static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        if (b <= 0xDF)
        {
            follow = 1;
            code = b & 0x1F;
            minimum = 0x80;
        }
        else if (b <= 0xEF)
        {
            follow = 2;
            code = b & 0x0F;
            minimum = 0x800;
        }
        else
        {
            follow = 3;
            code = b & 0x07;
            minimum = 0x10000;
        }
        for (int k = 1; k <= follow; ++k)
        {
            // Running out of input leaves errorPosition alone, so a caller can tell a cut-off
            // sequence from a malformed one.
            if (i + k >= length)
                return n; // cut off by the end of the input
            unsigned c = p[i + k];
            if ((c & 0xC0) != 0x80)
            {
                // i still stands on the lead byte here, so the reported position is the byte after
                // it.
                if (errorPosition != nullptr)
                    *errorPosition = text + i + 1;
                return n;
            }
            code = (code << 6) | (c & 0x3F);
        }
        // Overlong forms and surrogates are refused so that no sequence other than
        // the shortest can produce a character ('/' from C0 AF, for example).
        if (code < minimum || IsSurrogate(code))
        {
            if (errorPosition != nullptr)
                *errorPosition = text + i + 1;
            return n;
        }
        out[n++] = static_cast<wchar_t>(code);
        // Moves on only once the whole sequence has been accepted.
        i += follow + 1;
    }
    return n;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four characters, so complete output takes 4 * ((length + 2) / 3)
// characters, plus one if a NUL is wanted. A smaller buffer cuts the text, possibly inside a
// group.
template <typename C>
unsigned Base64Encode(const unsigned char* data, unsigned length, C* out, unsigned outSize)
{
    if (out == nullptr || outSize == 0)
        return 0;
    if (data == nullptr)
        length = 0;
    unsigned pos = 0;
    for (unsigned i = 0; i < length; i += 3)
    {
        unsigned left = length - i;
        unsigned b0 = data[i];
        // Missing bytes of the last group count as zero bits, and '=' replaces the characters that
        // would hold nothing else. The bytes 4D 61 give "TWE=".
        unsigned b1 = left > 1 ? data[i + 1] : 0;
        unsigned b2 = left > 2 ? data[i + 2] : 0;
        char group[4];
        group[0] = kBase64Alphabet[b0 >> 2];
        group[1] = kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        group[2] = left > 1 ? kBase64Alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        group[3] = left > 2 ? kBase64Alphabet[b2 & 0x3F] : '=';
        for (char c : group)
        {
            if (pos >= outSize)
                return pos;
            out[pos++] = static_cast<C>(c);
        }
    }
    // A buffer filled exactly gets no NUL.
    if (pos < outSize)
        out[pos] = 0;
    return pos;
}

inline int Base64Value(char c) { return base64_charvalue(c); }
inline int Base64Value(wchar_t c)
{
    // The range test must come before the cast: narrowed to eight bits, 0x141 would turn into 0x41
    // and pass as 'A'.
    return (c >= 0 && c < 0x80) ? base64_charvalue(static_cast<char>(c)) : -1;
}

// Decodes groups of four characters and ignores one to three left over at the end. Returns the
// byte count; a zero byte follows the data only if there is room.
template <typename C>
unsigned Base64Decode(const C* text, unsigned length, unsigned char* out, unsigned outSize)
{
    if (out == nullptr || outSize == 0)
        return 0;
    if (text == nullptr)
        length = 0;
    unsigned pos = 0;
    for (unsigned i = 0; i + 4 <= length; i += 4)
    {
        int a = Base64Value(text[i]);
        int b = Base64Value(text[i + 1]);
        int c = Base64Value(text[i + 2]);
        int d = Base64Value(text[i + 3]);
        // A group whose first character is outside the alphabet, such as '=' or a line break, ends
        // the decoding.
        if (a < 0)
        {
            out[pos] = 0; // pos < outSize holds here
            return pos;
        }
        // A bad second character leaves less than one full byte, so the group yields nothing and
        // decoding goes on with the next.
        if (b < 0)
            continue;
        // "TWE=" has the values 19, 22, 4 and -1: the first byte is 76 | 1 = 0x4D, the second is
        // (352 | 1) & 0xFF = 0x61, and the missing fourth value suppresses the third. The mask
        // removes the bits already used in the byte before.
        out[pos++] = static_cast<unsigned char>(((a << 2) | (b >> 4)) & 0xFF);
        if (pos >= outSize)
            return pos;
        if (c >= 0)
        {
            out[pos++] = static_cast<unsigned char>(((b << 4) | (c >> 2)) & 0xFF);
            if (pos >= outSize)
                return pos;
            if (d >= 0)
            {
                out[pos++] = static_cast<unsigned char>(((c << 6) | d) & 0xFF);
                if (pos >= outSize)
                    return pos;
            }
        }
    }
    // Each write above returns as soon as the buffer is full, so there is still room for this
    // byte.
    out[pos] = 0;
    return pos;
}

template <typename C>
int HexDigitValue(C c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Returns 0..255, or -1 for a null pointer or a character that is not a hex digit.
template <typename C>
int HexTwo(const C* text)
{
    if (text == nullptr)
        return -1;
    int high = HexDigitValue(text[0]);
    if (high < 0)
        return -1; // the second character is not read past a NUL
    int low = HexDigitValue(text[1]);
    if (low < 0)
        return -1;
    return (high << 4) | low;
}

// Reads up to maxCount digits or to the NUL; "1F" gives 31, and a null or empty text gives 0. Any
// other character gives -1, which is also the result for "FFFFFFFF".
template <typename C>
int HexMany(const C* text, int maxCount)
{
    if (text == nullptr)
        return 0;
    unsigned value = 0;
    for (int i = 0; i < maxCount && text[i] != 0; ++i)
    {
        int digit = HexDigitValue(text[i]);
        if (digit < 0)
            return -1;
        // Unsigned, so that shifting is defined past the sign bit; with more than eight digits the
        // earliest ones drop out.
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return static_cast<int>(value);
}

// Writes two digits per byte, adds no NUL and returns the number of characters. An odd outSize
// leaves its last character unused.
int WriteHex(const void* data, int length, ELetterCase letterCase, char* out, int outSize, bool reverse)
{
    if (data == nullptr || out == nullptr || length <= 0 || outSize < 2)
        return 0;
    const char* digits = letterCase == LC_UPPER ? "0123456789ABCDEF" : "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int count = length < outSize / 2 ? length : outSize / 2;
    for (int i = 0; i < count; ++i)
    {
        // Reverse order starts from the end of the data, not of the part that fits: 12 34 56 with
        // outSize 4 gives "5634".
        unsigned b = bytes[reverse ? length - 1 - i : i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    return 2 * count;
}

void WriteHex(const void* data, int length, ELetterCase letterCase, std::string& out, bool reverse)
{
    out.clear();
    if (data == nullptr || length <= 0)
        return;
    // Sized first, because the buffer version writes straight into the string's storage.
    out.resize(2 * static_cast<size_t>(length));
    WriteHex(data, length, letterCase, &out[0], 2 * length, reverse);
}

// A pair that is not hexadecimal becomes 0xFF, the same byte that "FF" gives, so HexToBin and
// HexToBinRev do not report bad digits.
inline unsigned char HexPair(const char* pair)
{
    int value = HexTwo(pair);
    return value < 0 ? 0xFF : static_cast<unsigned char>(value);
}

// CRC-7 of each byte value from a zero register, right-aligned.
struct SCRC7Table
{
    unsigned char m_aucValues[256];
    // A constexpr constructor has to initialise the array before the loop fills it, at least
    // before C++20.
    constexpr SCRC7Table() : m_aucValues()
    {
        for (int v = 0; v < 256; ++v)
        {
            unsigned reg = 0;
            // Feeds the byte in from its top bit. The bit leaving the 7-bit register, combined
            // with the input bit, decides whether the polynomial x^7 + x^3 + 1 (0x09 without its
            // top term) is applied; byte value 1 ends as 0x09.
            for (int bit = 7; bit >= 0; --bit)
            {
                unsigned feedback = ((reg >> 6) ^ (static_cast<unsigned>(v) >> bit)) & 1;
                reg = (reg << 1) & 0x7F;
                if (feedback)
                    reg ^= 0x09;
            }
            m_aucValues[v] = static_cast<unsigned char>(reg);
        }
    }
};

// Built at compile time, so it is ready even for code that runs during static initialisation.
constexpr SCRC7Table s_crc7Table;

} // namespace

// ---- Wide text to UTF-8 ----

int GetConvertedStringLength(const wchar_t* text, int count) { return MeasureUtf8(text, count); }
int GetConvertedStringLength16(const unsigned short* text, int count) { return MeasureUtf8(text, count); }
int GetConvertedStringLength32(const unsigned long* text, int count) { return MeasureUtf8(text, count); }

// Measures first, then encodes into a temporary of exactly that size plus the NUL and copies it to
// out. Returns the byte count; empty input and a failed allocation of the temporary both give an
// empty string and 0.
int ConvertString(const wchar_t* text, int count, std::string& out)
{
    int length = GetConvertedStringLength(text, count);
    if (length == 0)
    {
        out.clear();
        return 0;
    }
    char stackBuffer[kStackBufferBytes];
    char* buffer = stackBuffer;
    size_t bufferSize = static_cast<size_t>(length) + 1;
    if (bufferSize >= sizeof(stackBuffer))
    {
        buffer = new (std::nothrow) char[bufferSize];
        if (buffer == nullptr)
        {
            out.clear();
            return 0;
        }
    }
    // length + 1 cannot overflow, because the measured length stays below INT_MAX.
    int written = ConvertString(text, count, buffer, length + 1);
    out.assign(buffer, written);
    if (buffer != stackBuffer)
        delete[] buffer;
    return written;
}

std::string WideStringToNarrow(const std::wstring& text)
{
    std::string out;
    ConvertString(text.data(), static_cast<int>(text.size()), out);
    return out;
}

int ConvertString(const wchar_t* text, int count, char* out, int size) { return EncodeUtf8(text, count, out, size); }
int ConvertString16(const unsigned short* text, int count, char* out, int size) { return EncodeUtf8(text, count, out, size); }
int ConvertString32(const unsigned long* text, int count, char* out, int size) { return EncodeUtf8(text, count, out, size); }

// ---- UTF-8 to wide text ----

int ConvertString(const char* text, int length, std::wstring& out, const char** errorPosition)
{
    // Cleared before any early return, so that a non-null value afterwards means this call met a
    // malformed sequence.
    if (errorPosition != nullptr)
        *errorPosition = nullptr;
    if (text == nullptr || length <= 0)
    {
        out.clear();
        return 0;
    }
    wchar_t stackBuffer[kStackBufferBytes / sizeof(wchar_t)];
    wchar_t* buffer = stackBuffer;
    // Each character takes at least one byte, so length characters are enough for any input.
    size_t bufferCount = static_cast<size_t>(length) + 1;
    if (bufferCount * sizeof(wchar_t) >= kStackBufferBytes)
    {
        buffer = new (std::nothrow) wchar_t[bufferCount];
        if (buffer == nullptr)
        {
            out.clear();
            return 0;
        }
    }
    // What was decoded before an error is kept: for the bytes 61 62 C0 AF the result is "ab", the
    // return value 2, and errorPosition is text + 3.
    int count = DecodeUtf8(text, length, buffer, length, errorPosition);
    out.assign(buffer, count);
    if (buffer != stackBuffer)
        delete[] buffer;
    return count;
}

int ConvertString(const char* text, int length, std::wstring& out)
{
    return ConvertString(text, length, out, nullptr);
}

// Tests by round trip: decodes the text, encodes the result and compares the bytes. Decoding that
// stops early, or a character the encoder drops, makes the two differ.
bool IsWholeUTF8Text(const char* text, size_t length)
{
    if (length == 0)
        return true;
    // The conversions take their lengths as int, so longer texts are refused.
    if (text == nullptr || length > 0x7FFFFFFF)
        return false;
    std::wstring wide;
    ConvertString(text, static_cast<int>(length), wide);
    std::string back;
    ConvertString(wide.data(), static_cast<int>(wide.size()), back);
    return back.size() == length && back.compare(0, length, text, length) == 0;
}

bool IsWholeUTF8Text(const std::string& text)
{
    return IsWholeUTF8Text(text.data(), text.size());
}

int ConvertString(const char* text, int length, wchar_t* out, int capacity)
{
    if (out == nullptr || capacity <= 0)
        return 0;
    int count = 0;
    // One character is held back for the NUL, so this version always terminates its output, with
    // an empty text for null or empty input. Errors are not reported; the text just ends there.
    if (text != nullptr && length > 0)
        count = DecodeUtf8(text, length, out, capacity - 1, nullptr);
    out[count] = L'\0';
    return count;
}

// ---- Hexadecimal ----

int BufferToHex(const void* data, int length, ELetterCase letterCase, char* out, int outSize)
{
    return WriteHex(data, length, letterCase, out, outSize, false);
}

void BufferToHex(const void* data, int length, ELetterCase letterCase, std::string& out)
{
    WriteHex(data, length, letterCase, out, false);
}

int BufferToHexRev(const void* data, int length, ELetterCase letterCase, char* out, int outSize)
{
    return WriteHex(data, length, letterCase, out, outSize, true);
}

void BufferToHexRev(const void* data, int length, ELetterCase letterCase, std::string& out)
{
    WriteHex(data, length, letterCase, out, true);
}

int HexCharToInt(char c) { return HexDigitValue(c); }
int HexCharToInt(wchar_t c) { return HexDigitValue(c); }
int HexTwoCharsToInt(const char* text) { return HexTwo(text); }
int HexTwoCharsToInt(const wchar_t* text) { return HexTwo(text); }
int HexCharsToInt(const char* text, int maxCount) { return HexMany(text, maxCount); }
int HexCharsToInt(const wchar_t* text, int maxCount) { return HexMany(text, maxCount); }

// Returns the number of bytes written, limited by outSize. The last digit of an odd length is
// ignored.
int HexToBin(const char* text, int length, void* out, int outSize)
{
    if (text == nullptr || out == nullptr || length < 2 || outSize <= 0)
        return 0;
    unsigned char* bytes = static_cast<unsigned char*>(out);
    int count = length / 2 < outSize ? length / 2 : outSize;
    for (int i = 0; i < count; ++i)
        bytes[i] = HexPair(text + 2 * i);
    return count;
}

int HexToBinRev(const char* text, int length, void* out, int outSize)
{
    if (text == nullptr || out == nullptr || length < 2 || outSize <= 0)
        return 0;
    unsigned char* bytes = static_cast<unsigned char*>(out);
    int pairs = length / 2;
    int count = pairs < outSize ? pairs : outSize;
    // Starts with the last pair of the text, even when outSize is too small for all: "123456" with
    // room for two bytes gives 56 34.
    for (int i = 0; i < count; ++i)
        bytes[i] = HexPair(text + 2 * (pairs - 1 - i));
    return count;
}

char IntToHexChar(int value)
{
    // Values outside one digit give a NUL, which ends a text if it is appended unchecked.
    if (value < 0 || value > 15)
        return '\0';
    return "0123456789ABCDEF"[value];
}

// ---- Base64 ----

unsigned base64_encode(const unsigned char* data, unsigned length, char* out, unsigned outSize)
{
    return Base64Encode(data, length, out, outSize);
}

unsigned base64_encode(const unsigned char* data, unsigned length, wchar_t* out, unsigned outSize)
{
    return Base64Encode(data, length, out, outSize);
}

unsigned base64_decode(const char* text, unsigned length, unsigned char* out, unsigned outSize)
{
    return Base64Decode(text, length, out, outSize);
}

unsigned base64_decode(const wchar_t* text, unsigned length, unsigned char* out, unsigned outSize)
{
    return Base64Decode(text, length, out, outSize);
}

// The inverse of kBase64Alphabet. The padding '=' gives -1 like any foreign character, and
// Base64Decode relies on that to shorten the last group.
int base64_charvalue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// ---- Others ----

int HexDump(const void* data, int length, char* out, int outSize)
{
    if (data == nullptr || out == nullptr || length <= 0 || outSize <= 0)
        return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int pos = 0;
    // Each pass builds one line for up to 16 bytes. A full line has 80 characters including CR and
    // LF, so one such line with its NUL needs 81.
    for (int start = 0; start < length; start += 16)
    {
        char offset[16];
        std::snprintf(offset, sizeof(offset), "%.4x", static_cast<unsigned>(start));
        char hex[64];
        char printable[24];
        int hexLength = 0;
        int textLength = 0;
        for (int k = 0; k < 16 && start + k < length; ++k)
        {
            unsigned char b = bytes[start + k];
            hexLength += std::snprintf(hex + hexLength, sizeof(hex) - hexLength, "%02X ", b);
            // Only ASCII letters and digits are shown; spaces and punctuation appear as dots, and
            // so do bytes above 0x7F.
            bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
            printable[textLength++] = plain ? static_cast<char>(b) : '.';
            // Leaves a gap after the eighth byte in both columns. With it a full row has 16 * 3 +
            // 2 = 50 hex characters, the width used in the line format below, so a short last row
            // is padded and its text column still lines up.
            if (k == 7)
            {
                hex[hexLength++] = ' ';
                hex[hexLength++] = ' ';
                hex[hexLength] = '\0';
                printable[textLength++] = ' ';
            }
        }
        printable[textLength] = '\0';
        char line[128];
        int lineLength = std::snprintf(line, sizeof(line), "[%4.4s]   %-50.50s  %s\r\n", offset, hex, printable);
        // Lines are copied whole or not at all, so a small buffer ends the dump after a complete
        // line.
        if (lineLength < 0 || lineLength > outSize - pos)
            break;
        std::memcpy(out + pos, line, lineLength);
        pos += lineLength;
    }
    if (pos < outSize)
        out[pos] = '\0';
    return pos;
}

// The result is the right-aligned 7-bit register, so it can be passed back as crc to continue over
// further data; start a new sum with 0. Null data returns crc as it came.
unsigned char CalcCRC7(unsigned char crc, const void* data, unsigned length)
{
    if (data == nullptr)
        return crc;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The shift lines the 7-bit register up with the top of the next byte, so one lookup advances
    // it by eight bits. The mask drops what was bit 7 of crc.
    for (unsigned i = 0; i < length; ++i)
        crc = s_crc7Table.m_aucValues[((crc << 1) ^ bytes[i]) & 0xFF];
    return crc;
}

} // namespace mu

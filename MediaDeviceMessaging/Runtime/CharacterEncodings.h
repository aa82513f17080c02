#pragma once

// Conversions between wide text (32-bit code points) and UTF-8, and byte-to-text
// encodings: hexadecimal, Base64, a printable hex dump and CRC-7.
// No function keeps state or logs; every function that writes into a caller's
// buffer takes its size and never writes past it.

#include <string>

namespace mu
{

// Letter case of hexadecimal output: LC_UPPER gives 'A'..'F', any other value 'a'..'f'.
enum ELetterCase
{
    LC_UPPER = 1,
    LC_LOWER = 2
};

// ---- Wide text to UTF-8 ----
// Code points above 0x10FFFE and unpaired surrogates are dropped (0 bytes); a
// high surrogate followed by a low surrogate is written as its one 4-byte character.

int GetConvertedStringLength(const wchar_t* text, int count);
int GetConvertedStringLength16(const unsigned short* text, int count);
int GetConvertedStringLength32(const unsigned long* text, int count);

// Replaces out with the UTF-8 form of count characters; returns its byte length.
int ConvertString(const wchar_t* text, int count, std::string& out);
std::string WideStringToNarrow(const std::wstring& text);

// Into a buffer of size bytes: whole characters only, a NUL when room remains;
// returns the bytes written without the NUL.
int ConvertString(const wchar_t* text, int count, char* out, int size);
int ConvertString16(const unsigned short* text, int count, char* out, int size);
int ConvertString32(const unsigned long* text, int count, char* out, int size);

// ---- UTF-8 to wide text ----
// Decoding stops at a cut-off form (errorPosition stays null) and at a malformed,
// overlong or surrogate form (errorPosition points at the byte after its lead byte).
// Returns the number of characters decoded.
int ConvertString(const char* text, int length, std::wstring& out, const char** errorPosition);
int ConvertString(const char* text, int length, std::wstring& out);
// At most capacity - 1 characters and a NUL.
int ConvertString(const char* text, int length, wchar_t* out, int capacity);
// Every byte decodes: no malformed, overlong, surrogate or cut-off form, so that the wide
// text holds the whole of it.
bool IsWholeUTF8Text(const char* text, size_t length);
bool IsWholeUTF8Text(const std::string& text);

// ---- Hexadecimal ----
// Two digits per byte, high digit first, no NUL; writes whole pairs while they fit
// into outSize characters and returns the characters written.
int BufferToHex(const void* data, int length, ELetterCase letterCase, char* out, int outSize);
void BufferToHex(const void* data, int length, ELetterCase letterCase, std::string& out);
// The same with the bytes taken from the last to the first.
int BufferToHexRev(const void* data, int length, ELetterCase letterCase, char* out, int outSize);
void BufferToHexRev(const void* data, int length, ELetterCase letterCase, std::string& out);

int HexCharToInt(char c);
int HexCharToInt(wchar_t c);
int HexTwoCharsToInt(const char* text);
int HexTwoCharsToInt(const wchar_t* text);
int HexCharsToInt(const char* text, int maxCount);
int HexCharsToInt(const wchar_t* text, int maxCount);

// length / 2 digit pairs to bytes (a pair that is not hex gives 0xFF), at most
// outSize bytes; returns the bytes written.
int HexToBin(const char* text, int length, void* out, int outSize);
// The same with the first pair as the last byte; when outSize is short the
// bytes of the last pairs are kept.
int HexToBinRev(const char* text, int length, void* out, int outSize);
char IntToHexChar(int value);

// ---- Base64 (RFC 4648 alphabet, '=' padding, no line breaks) ----
unsigned base64_encode(const unsigned char* data, unsigned length, char* out, unsigned outSize);
unsigned base64_encode(const unsigned char* data, unsigned length, wchar_t* out, unsigned outSize);
unsigned base64_decode(const char* text, unsigned length, unsigned char* out, unsigned outSize);
unsigned base64_decode(const wchar_t* text, unsigned length, unsigned char* out, unsigned outSize);
int base64_charvalue(char c);

// ---- Others ----
// Printable dump in lines of 16 bytes; returns the characters of the lines that fitted.
int HexDump(const void* data, int length, char* out, int outSize);
// CRC-7 (x^7 + x^3 + 1, MSB first) continued from crc over the bytes.
unsigned char CalcCRC7(unsigned char crc, const void* data, unsigned length);

} // namespace mu

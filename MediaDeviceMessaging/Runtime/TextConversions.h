#pragma once

// Numbers and booleans to text and back, display texts, ASCII letter case,
// character classes and text tidying. No state, no logging; letter case changes
// only 'A'..'Z' and 'a'..'z'.

#include <cstdarg>
#include <string>

namespace mu
{

// ---- Bounded printf ----
// At most size - 1 characters and a NUL; returns the length the whole text would have.
int SNPrintF(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VSNPrintF(char* buffer, int size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
// size counts wide characters; returns the characters written, or -1 when the text
// does not fit (the buffer then still ends with a NUL).
int SWPrintF(wchar_t* buffer, int size, const wchar_t* format, ...);
int VSWPrintF(wchar_t* buffer, int size, const wchar_t* format, va_list args);

// ---- Numbers and booleans to text ----
void IntToString(int value, std::wstring& out);
void IntToString(int value, std::string& out);
void Int64ToString(long long value, std::string& out);
void Int64ToString(long long value, std::wstring& out);
// "0x" and sixteen upper-case hex digits of the two's complement.
void Int64ToHexDisplay(long long value, std::wstring& out);
void DoubleToString(double value, std::wstring& out);
void DoubleToString(double value, std::string& out);
void BoolToString(bool value, std::wstring& out);
// Digits in groups of three separated by ',': 1234567 gives "1,234,567".
void IntToDisplayDecimal(int value, std::wstring& out);
// "1023 bytes", "1.5 KB", "1.00 MB", "1.000 GB".
void GetByteCountString(unsigned long long bytes, std::string& out);
void GetByteCountString(unsigned long long bytes, std::wstring& out);
// From bytes per second: "1016 bps", "1.0 Kbps", "1.00 Mb/s", "1.000 Gb/s".
void GetBitrateString(unsigned long long bytesPerSecond, std::string& out);
void GetBitrateString(unsigned long long bytesPerSecond, std::wstring& out);

// ---- Text to numbers and booleans ----
// Base 10 after leading white space and an optional sign, up to the first other
// character; 0 without digits. Values beyond the int range give INT_MAX or INT_MIN.
int StringToInt(const std::wstring& text);
int StringToInt(const std::string& text);
long long StringToInt64(const std::string& text);
long long StringToInt64(const std::wstring& text);
double StringToDouble(const std::wstring& text);
double StringToDouble(const std::string& text);
// True when the first character is 'T', 't', 'Y' or 'y'.
bool StringToBool(const std::wstring& text);
bool StringToBool(const std::string& text);
int StringToValue(const std::wstring& text, int& value);
bool StringToValue(const std::wstring& text, bool& value);
void StringToValue(const std::wstring& text, double& value);
long long StringToValue(const std::wstring& text, long long& value);

// ---- Letter case ----
int StringToLowerCase(const char* text, int length, std::string& out);
int StringToLowerCase(std::string& text);
int StringToLowerCase(std::wstring& text);
int StringToUpperCase(const char* text, int length, std::string& out);
int StringToUpperCase(std::string& text);
int StringToUpperCase(std::wstring& text);
int StringToUpperCase(char* text);
wchar_t CharToLowerCase(wchar_t c);
wchar_t CharToUpperCase(wchar_t c);
bool IsCharMatchIgnoreCase(wchar_t a, wchar_t b);
// 0 when equal ignoring case; otherwise +/- the 1-based position of the first
// difference, positive when the first text is greater (letters compared raised).
int CompareIgnoreCase(const char* a, const char* b);
int CompareIgnoreCase(const wchar_t* a, const wchar_t* b);

// ---- Character classes (ASCII) ----
bool IsSpace(wchar_t c);
bool IsDigit(wchar_t c);
bool IsDigit025(wchar_t c);
bool IsAlphaNumeric(wchar_t c);
bool AreDigits(const wchar_t* text, int count);
bool AreDigits(const char* text, int count);

// ---- Tidying text ----
// Removes leading and trailing characters with codes 0..32.
void TrimSideWhiteSpaces(std::string& text);
void TrimSideWhiteSpaces(std::wstring& text);
// CR, LF and CR LF each become one replacement.
void ReplaceNewLines(std::string& text, const std::string& replacement);
void ReplaceNewLines(std::wstring& text, const std::wstring& replacement);
// Into a buffer of outSize characters; a NUL when room remains; returns the
// characters written without it.
int ReplaceNewLines(const char* in, char* out, const char* replacement, int inLength, int outSize);
int ReplaceNullsWithSpaces(char* text, int length);
int ReplaceNullsWithSpaces(wchar_t* text, int length);
wchar_t* wcsnrev(wchar_t* text, int count);

} // namespace mu

#pragma once

#include <string>
#include <vector>

// Searching text and byte buffers, checking and cleaning names, matching words, and reading
// separated decimal numbers (versions "a.b.c.d", network masks). No state, no logging.

namespace mu
{
// One candidate pairing of a word of the first text with a word of the second.
struct SWordMatch
{
    int m_iFirstWord;
    int m_iSecondWord;
    double m_dScore;

    bool operator<(const SWordMatch& other) const { return m_dScore < other.m_dScore; }
};

// Searching.
// With skip true the first character not in the set, else the first that is; null at the end.
const wchar_t* FindNextOf(const wchar_t* text, const wchar_t* set, bool skip);
// Byte offset of the first occurrence; 0 for an empty token; -1 when absent or a length is negative.
int FindTokenInBuffer(const void* buffer, int length, const void* token, int tokenLength);
// Offsets of up to maxCount non-overlapping occurrences; returns how many.
int FindTokensInBuffer(const void* buffer, int length, const void* token, int tokenLength,
                       int* offsets, int maxCount);
const char* FindFirstOfChars(const char* text, int length, const char* set, int setLength);
const wchar_t* FindFirstOfChars(const wchar_t* text, int length, const wchar_t* set, int setLength);
const char* FindFirstNotOfChars(const char* text, int length, const char* set, int setLength);
const wchar_t* FindFirstNotOfChars(const wchar_t* text, int length, const wchar_t* set,
                                   int setLength);
// Characters from start up to the next CR or LF, or to the end of the text.
int GetNextLineLength(const std::string& text, int start);
int GetNextLineLength(const std::wstring& text, int start);
// Offsets of the first occurrences of c, up to maxCount; returns how many.
int FindCharPositions(const char* text, int length, char c, int maxCount, int* positions);
int FindCharPositions(const wchar_t* text, int length, wchar_t c, int maxCount, int* positions);
// Index of the first entry of the null-terminated table that begins the text; -1 when none.
int FindStringPrefix(const wchar_t* text, const wchar_t** prefixes);

// Names.
bool IsNameValid(const std::wstring& name, bool allowEmpty);
// Every character other than an ASCII letter or digit or a character above code 128 becomes '_'.
void ReplaceCharsForIdentifier(std::wstring& text);
void ReplaceCharsForFileName(std::wstring& text);

// Words.
bool IsUnicodeWordSep(wchar_t c);
// The word occurs in the text as a whole word (ASCII letter case ignored).
bool SearchMatchString(const std::wstring& text, const std::wstring& word);
// Appends the runs of ASCII letters and digits; the vector is not cleared.
void SplitWords(const std::wstring& text, std::vector<std::wstring>& words);
// Word-prefix similarity of the two texts' words.
double CompareSearchWords(const std::wstring& a, const std::wstring& b);

// Separated numbers.
// Decimal values of 0..255 separated by the separator; returns how many were counted.
int GetSeparatedDecimalBytes(const char* text, int length, char separator, unsigned char* values,
                             int maxCount);
int GetSeparatedDecimalBytes(const wchar_t* text, int length, wchar_t separator,
                             unsigned char* values, int maxCount);
// (a << 24) | (b << 16) | (c << 8) | d for exactly four values, else -1.
int VersionFromString(const char* text, int length, char separator);
int VersionFromString(const wchar_t* text, int length, wchar_t separator);
// Leading one bits of up to four values.
int GetIPAddressPrefixLength(const char* text, int length, char separator);
int GetIPAddressPrefixLength(const wchar_t* text, int length, wchar_t separator);
} // namespace mu

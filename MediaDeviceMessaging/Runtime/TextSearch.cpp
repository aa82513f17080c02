/*
 * Searches text and byte buffers, checks and cleans names, compares texts word by word and reads
 * separated decimal numbers. The narrow and wide overloads forward to shared templates in the
 * unnamed namespace, so both character types follow the same rules. Pointer results point into the
 * caller's text, while offsets count from its start. The version and prefix-length readers both
 * build on SeparatedDecimalBytes, so a change to how it counts values changes what they accept.
 * Word similarity splits both texts first, then pairs their words greedily by score.
 */
#include "Runtime/TextSearch.h"

#include "Runtime/TextConversions.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace
{
inline bool IsAsciiAlphaNumeric(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// Code of a character as an unsigned value, so that no wchar_t counts as below 0.
inline unsigned int CharCode(wchar_t c)
{
    return static_cast<unsigned int>(c);
}

template <typename TChar>
bool IsInSet(TChar c, const TChar* set, int setLength)
{
    for (int i = 0; i < setLength; ++i)
        if (set[i] == c)
            return true;
    return false;
}

// Returns null alike for a missing text, an empty set and no hit; a length of zero or less simply
// skips the loop.
template <typename TChar>
const TChar* FirstOfChars(const TChar* text, int length, const TChar* set, int setLength)
{
    if (text == nullptr || set == nullptr || setLength < 1)
        return nullptr;
    for (int i = 0; i < length; ++i)
        if (IsInSet(text[i], set, setLength))
            return text + i;
    return nullptr;
}

template <typename TChar>
const TChar* FirstNotOfChars(const TChar* text, int length, const TChar* set, int setLength)
{
    if (text == nullptr || length < 1)
        return nullptr;
    // With nothing in the set, the first character already counts as outside it. The length test
    // above guarantees that this character exists.
    if (set == nullptr || setLength < 1)
        return text;
    for (int i = 0; i < length; ++i)
        if (!IsInSet(text[i], set, setLength))
            return text + i;
    return nullptr;
}

// The line break itself is not counted, so a caller has to step over it. For "ab", CR, LF, "cd",
// start 0 gives 2 and start 2 gives 0. A start outside the text also gives 0, the same as an empty
// line.
template <typename TString>
int NextLineLength(const TString& text, int start)
{
    if (start < 0 || static_cast<size_t>(start) >= text.size())
        return 0;
    size_t end = start;
    while (end < text.size() && text[end] != 13 && text[end] != 10)
        ++end;
    return static_cast<int>(end - start);
}

template <typename TChar>
int CharPositions(const TChar* text, int length, TChar c, int maxCount, int* positions)
{
    if (text == nullptr || positions == nullptr || maxCount < 1 || length < 1)
        return 0;
    int count = 0;
    // Testing count before each store keeps the writes within maxCount entries; later occurrences
    // are ignored.
    for (int i = 0; i < length && count < maxCount; ++i)
        if (text[i] == c)
            positions[count++] = i;
    return count;
}

// Digits gather in value until a separator stores them. Any other character, or a separator
// without digits before it, ends the reading and drops the pending value: "1.2x" and "1..2" both
// give 1. A trailing separator is accepted while slots remain, so "1.2." gives 2 when maxCount is
// 4.
template <typename TChar>
int SeparatedDecimalBytes(const TChar* text, int length, TChar separator, unsigned char* values,
                          int maxCount)
{
    if (text == nullptr || values == nullptr || maxCount < 1)
        return 0;
    int count = 0;
    int value = 0;
    bool hasDigits = false;
    for (int i = 0; i < length && text[i] != 0; ++i)
    {
        TChar c = text[i];
        if (c >= '0' && c <= '9')
        {
            value = value * 10 + (c - '0');
            // Checking after each digit keeps value at 2559 or less (255 * 10 + 9), so a long run
            // of digits cannot overflow it.
            if (value > 255)
                return count;
            hasDigits = true;
        }
        else if (c == separator && hasDigits)
        {
            values[count] = static_cast<unsigned char>(value);
            // The last slot has been written but is not counted. With four slots "1.2.3.4.5"
            // therefore returns 3, which VersionValue rejects as not being exactly four values.
            if (count == maxCount - 1)
                return count;
            ++count;
            value = 0;
            hasDigits = false;
        }
        else
        {
            return count;
        }
    }
    // A separator on the last slot stops the reading, so a slot is always free here.
    if (hasDigits)
        values[count++] = static_cast<unsigned char>(value);
    return count;
}

template <typename TChar>
int VersionValue(const TChar* text, int length, TChar separator)
{
    unsigned char values[4];
    if (SeparatedDecimalBytes(text, length, separator, values, 4) != 4)
        return -1;
    return static_cast<int>((static_cast<unsigned int>(values[0]) << 24) | (values[1] << 16) |
                            (values[2] << 8) | values[3]);
}

template <typename TChar>
int PrefixLength(const TChar* text, int length, TChar separator)
{
    unsigned char values[4];
    int count = SeparatedDecimalBytes(text, length, separator, values, 4);
    int bits = 0;
    for (int i = 0; i < count; ++i)
    {
        for (int bit = 7; bit >= 0; --bit)
        {
            if ((values[i] & (1 << bit)) == 0)
                return bits;
            ++bits;
        }
    }
    return bits;
}

// Characters allowed in names and identifiers besides ASCII letters and digits: those above 128.
inline bool IsIdentifierChar(wchar_t c)
{
    return IsAsciiAlphaNumeric(c) || CharCode(c) > 128;
}

// Replaces in place, one character for one, so the length stays the same: "my file.txt" becomes
// "my_file_txt".
void ReplaceNonIdentifierChars(std::wstring& text)
{
    for (wchar_t& c : text)
        if (!IsIdentifierChar(c))
            c = L'_';
}

inline size_t CommonPrefixIgnoreCase(const std::wstring& a, const std::wstring& b)
{
    size_t n = std::min(a.size(), b.size());
    size_t k = 0;
    while (k < n && mu::IsCharMatchIgnoreCase(a[k], b[k]))
        ++k;
    return k;
}
} // namespace

namespace mu
{
const wchar_t* FindNextOf(const wchar_t* text, const wchar_t* set, bool skip)
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    // The loop ends before the terminating NUL reaches wcschr, which would otherwise find it as
    // the end of the set. Comparing the membership result with skip lets one loop serve both
    // directions.
    for (; *text != 0; ++text)
        if ((std::wcschr(set, *text) != nullptr) != skip)
            return text;
    return nullptr;
}

int FindTokenInBuffer(const void* buffer, int length, const void* token, int tokenLength)
{
    // Negative lengths must be refused before memmem, where they would convert to huge unsigned
    // sizes.
    if (length < 0 || tokenLength < 0)
        return -1;
    // This comes before the null checks, so an empty token gives 0 even with a null buffer.
    if (tokenLength == 0)
        return 0;
    if (buffer == nullptr || token == nullptr || length < tokenLength)
        return -1;
    const void* found = memmem(buffer, length, token, tokenLength);
    if (found == nullptr)
        return -1;
    return static_cast<int>(static_cast<const char*>(found) - static_cast<const char*>(buffer));
}

int FindTokensInBuffer(const void* buffer, int length, const void* token, int tokenLength,
                       int* offsets, int maxCount)
{
    // An empty token has no occurrences to collect.
    if (offsets == nullptr || maxCount < 1 || tokenLength < 1 || length < tokenLength)
        return 0;
    const char* bytes = static_cast<const char*>(buffer);
    int count = 0;
    int position = 0;
    while (count < maxCount)
    {
        int offset = FindTokenInBuffer(bytes + position, length - position, token, tokenLength);
        if (offset < 0)
            break;
        offsets[count++] = position + offset;
        // Continuing after the whole token keeps the occurrences from overlapping: "aa" in "aaaaa"
        // gives offsets 0 and 2. Once fewer than tokenLength bytes remain, the next search returns
        // -1 and ends the loop.
        position += offset + tokenLength;
    }
    return count;
}

const char* FindFirstOfChars(const char* text, int length, const char* set, int setLength)
{
    return FirstOfChars(text, length, set, setLength);
}

const wchar_t* FindFirstOfChars(const wchar_t* text, int length, const wchar_t* set, int setLength)
{
    return FirstOfChars(text, length, set, setLength);
}

const char* FindFirstNotOfChars(const char* text, int length, const char* set, int setLength)
{
    return FirstNotOfChars(text, length, set, setLength);
}

const wchar_t* FindFirstNotOfChars(const wchar_t* text, int length, const wchar_t* set,
                                   int setLength)
{
    return FirstNotOfChars(text, length, set, setLength);
}

int GetNextLineLength(const std::string& text, int start)
{
    return NextLineLength(text, start);
}

int GetNextLineLength(const std::wstring& text, int start)
{
    return NextLineLength(text, start);
}

int FindCharPositions(const char* text, int length, char c, int maxCount, int* positions)
{
    return CharPositions(text, length, c, maxCount, positions);
}

int FindCharPositions(const wchar_t* text, int length, wchar_t c, int maxCount, int* positions)
{
    return CharPositions(text, length, c, maxCount, positions);
}

// Table order decides between several matching entries: with "ab" before "abc", the text "abcd"
// gives 0. An empty entry matches every text, so entries after it are never reached.
int FindStringPrefix(const wchar_t* text, const wchar_t** prefixes)
{
    if (text == nullptr || prefixes == nullptr)
        return -1;
    for (int i = 0; prefixes[i] != nullptr; ++i)
        if (std::wcsncmp(text, prefixes[i], std::wcslen(prefixes[i])) == 0)
            return i;
    return -1;
}

bool IsNameValid(const std::wstring& name, bool allowEmpty)
{
    if (name.empty())
        return allowEmpty;
    // Only a leading space is refused; spaces further on pass the loop below.
    if (name[0] == L' ')
        return false;
    for (wchar_t c : name)
        if (!IsIdentifierChar(c) && c != L' ' && c != L'-' && c != L'.' && c != L'_')
            return false;
    return true;
}

void ReplaceCharsForIdentifier(std::wstring& text)
{
    ReplaceNonIdentifierChars(text);
}

void ReplaceCharsForFileName(std::wstring& text)
{
    ReplaceNonIdentifierChars(text);
}

// ASCII letters and digits must be ruled out first, since their codes also lie below 0xC0. The
// remaining codes below 0xC0 separate words, including '_' and '-'; from 0xC0 up only the two
// listed ranges do.
bool IsUnicodeWordSep(wchar_t c)
{
    unsigned int code = CharCode(c);
    if (IsAsciiAlphaNumeric(c))
        return false;
    if (code < 0xC0)
        return true;
    return (code >= 0x2019 && code <= 0x201E) || (code >= 0xF004 && code <= 0xF030);
}

// Both texts are lowered in copies, then each occurrence is tested for a separator or a text edge
// on both sides. Searching "concat cat" for "cat" rejects the hit at 3, because 'n' stands before
// it, and accepts the one at 7.
bool SearchMatchString(const std::wstring& text, const std::wstring& word)
{
    if (text.size() < word.size())
        return false;
    std::wstring lowerText = text;
    std::wstring lowerWord = word;
    StringToLowerCase(lowerText);
    StringToLowerCase(lowerWord);
    size_t position = lowerText.find(lowerWord);
    while (position != std::wstring::npos)
    {
        size_t end = position + lowerWord.size();
        bool startsWord = position == 0 || IsUnicodeWordSep(lowerText[position - 1]);
        bool endsWord = end == lowerText.size() || IsUnicodeWordSep(lowerText[end]);
        if (startsWord && endsWord)
            return true;
        // An empty word can be found at the very end of the text, after which no position is left
        // to try.
        if (position >= lowerText.size())
            break;
        position = lowerText.find(lowerWord, position + 1);
    }
    return false;
}

void SplitWords(const std::wstring& text, std::vector<std::wstring>& words)
{
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && !IsAsciiAlphaNumeric(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && IsAsciiAlphaNumeric(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
}

// Scores word pairs by common prefix and uses each word at most once, best pairs first. "red car"
// against "red cart" pairs red with red (1.0) and car with cart (3/4), giving 1.75 * 2 / 2 = 1.75.
// The result is thus not limited to 1: two equal texts of n words score n.
double CompareSearchWords(const std::wstring& a, const std::wstring& b)
{
    std::vector<std::wstring> wordsA;
    std::vector<std::wstring> wordsB;
    SplitWords(a, wordsA);
    SplitWords(b, wordsB);
    if (wordsA.empty() || wordsB.empty())
        return 0;

    std::vector<SWordMatch> matches;
    for (size_t i = 0; i < wordsA.size(); ++i)
    {
        for (size_t j = 0; j < wordsB.size(); ++j)
        {
            size_t k = CommonPrefixIgnoreCase(wordsA[i], wordsB[j]);
            if (k >= 1)
            {
                // Dividing by the longer word gives 1 only when the words are equal apart from
                // letter case.
                size_t longer = std::max(wordsA[i].size(), wordsB[j].size());
                matches.push_back({static_cast<int>(i), static_cast<int>(j),
                                   static_cast<double>(k) / static_cast<double>(longer)});
            }
        }
    }
    std::sort(matches.begin(), matches.end());

    std::vector<bool> takenA(wordsA.size(), false);
    std::vector<bool> takenB(wordsB.size(), false);
    double sum = 0;
    int taken = 0;
    // The sort is ascending by score, so walking backwards offers the strongest pairs first.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it)
    {
        if (takenA[it->m_iFirstWord] || takenB[it->m_iSecondWord])
            continue;
        takenA[it->m_iFirstWord] = true;
        takenB[it->m_iSecondWord] = true;
        sum += it->m_dScore;
        ++taken;
    }
    size_t larger = std::max(wordsA.size(), wordsB.size());
    // Multiplying by the pair count and dividing by the larger word count lowers the result for
    // unmatched words: "red car" against "red" gives 1 * 1 / 2 = 0.5.
    return sum * taken / static_cast<double>(larger);
}

int GetSeparatedDecimalBytes(const char* text, int length, char separator, unsigned char* values,
                             int maxCount)
{
    return SeparatedDecimalBytes(text, length, separator, values, maxCount);
}

int GetSeparatedDecimalBytes(const wchar_t* text, int length, wchar_t separator,
                             unsigned char* values, int maxCount)
{
    return SeparatedDecimalBytes(text, length, separator, values, maxCount);
}

int VersionFromString(const char* text, int length, char separator)
{
    return VersionValue(text, length, separator);
}

int VersionFromString(const wchar_t* text, int length, wchar_t separator)
{
    return VersionValue(text, length, separator);
}

int GetIPAddressPrefixLength(const char* text, int length, char separator)
{
    return PrefixLength(text, length, separator);
}

int GetIPAddressPrefixLength(const wchar_t* text, int length, wchar_t separator)
{
    return PrefixLength(text, length, separator);
}
} // namespace mu

/*
 * Converts between DER elements and the values callers work with: dotted object identifiers, Unix
 * seconds, big-endian magnitudes, base64 and PEM text. The writing functions end in DERAppend,
 * which puts tag, length and contents at the end of the caller's vector; a nested structure is
 * therefore built by filling an inner vector first and appending it as the contents of the outer
 * element. Base64 goes through nettle, and dates are computed by plain arithmetic, independent of
 * the local time zone.
 */
#include "Security/DEREncoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nettle/base64.h>

namespace mu
{

namespace
{
// The contents bytes of a dotted OID; empty when the text is malformed.
std::vector<std::uint8_t> EncodeOID(const char* dotted)
{
    std::vector<unsigned long> arcs;
    const char* p = dotted;
    while (*p)
    {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p)
            return {};
        arcs.push_back(v);
        p = *end == '.' ? end + 1 : end;
        if (*end && *end != '.')
            return {};
    }
    if (arcs.size() < 2)
        return {};
    std::vector<std::uint8_t> out;
    // The first two arcs share one number: 1.2.840 becomes 42 and 840, written as 2A 86 48.
    std::vector<unsigned long> rest{arcs[0] * 40 + arcs[1]};
    rest.insert(rest.end(), arcs.begin() + 2, arcs.end());
    for (unsigned long v : rest)
    {
        std::uint8_t tmp[10];
        int n = 0;
        do
        {
            // Seven-bit groups are collected lowest first, then written in reverse with the high
            // bit set on all but the last. A 64-bit value needs at most ten groups, the size of
            // tmp.
            tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n > 0)
        {
            --n;
            out.push_back(static_cast<std::uint8_t>(tmp[n] | (n ? 0x80 : 0)));
        }
    }
    return out;
}

// Days from 1970-01-01 to the civil date.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    y -= m <= 2;
    // The calendar repeats every 400 years, or 146097 days. Subtracting 399 first makes the
    // division round down for negative years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March. Adding -3 to the unsigned month wraps around and still
    // gives 0 for March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 days lie between 0000-03-01 and 1970-01-01. For the latter, era is 4 and doe 135080,
    // so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same eras and years starting in March.
void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365: one per 1460 days, given back per 36524, and
    // taken again on the era's last day.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp is 0 for March and 11 for February; January and February belong to the next civil year,
    // which the following line adds.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

// Accepts nothing but ASCII digits, so signs and blanks fail. The value is overwritten even on
// failure.
bool Digits(const std::uint8_t* p, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i)
    {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}
} // namespace

bool DEROIDEquals(const SDERElement& oid, const char* dotted)
{
    if (oid.m_ucTag != DER_OID)
        return false;
    // A malformed dotted text encodes to nothing and so matches no element, not even an empty one.
    std::vector<std::uint8_t> expected = EncodeOID(dotted);
    return !expected.empty() && expected.size() == oid.m_uContentsLength &&
           std::memcmp(expected.data(), oid.m_pucContents, expected.size()) == 0;
}

bool DERTimeToUnix(const SDERElement& time, long long& seconds)
{
    const std::uint8_t* p = time.m_pucContents;
    int year = 0;
    // The exact lengths, 13 for YYMMDDhhmmssZ and 15 with a four-digit year, also keep the fixed
    // offsets used below inside the contents.
    if (time.m_ucTag == DER_UTC_TIME && time.m_uContentsLength == 13)
    {
        if (!Digits(p, 2, year))
            return false;
        // 49 is read as 2049 and 50 as 1950.
        year += year < 50 ? 2000 : 1900;
        p += 2;
    }
    else if (time.m_ucTag == DER_GENERALIZED_TIME && time.m_uContentsLength == 15)
    {
        if (!Digits(p, 4, year))
            return false;
        p += 4;
    }
    else
        return false;
    int month, day, hour, minute, second;
    if (!Digits(p, 2, month) || !Digits(p + 2, 2, day) || !Digits(p + 4, 2, hour) || !Digits(p + 6, 2, minute) ||
        !Digits(p + 8, 2, second) || p[10] != 'Z')
        return false;
    // A second of 60 is let through for leap seconds and comes out as the first second of the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
              hour * 3600LL + minute * 60LL + second;
    return true;
}

void DERAppend(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::uint8_t* contents, size_t length)
{
    out.push_back(tag);
    if (length < 0x80)
        out.push_back(static_cast<std::uint8_t>(length));
    else
    {
        // Room for lengths of up to four bytes, as many as CDERReader reads back. They are
        // collected lowest first and written highest first: 300 becomes 82 01 2C.
        std::uint8_t bytes[4];
        int n = 0;
        for (size_t l = length; l; l >>= 8)
            bytes[n++] = static_cast<std::uint8_t>(l & 0xFF);
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
        while (n > 0)
            out.push_back(bytes[--n]);
    }
    if (length)
        out.insert(out.end(), contents, contents + length);
}

void DERAppend(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::vector<std::uint8_t>& contents)
{
    DERAppend(out, tag, contents.data(), contents.size());
}

void DERAppendUnsigned(std::vector<std::uint8_t>& out, const std::uint8_t* magnitude, size_t length)
{
    // DER wants the shortest form, so leading zeros go, but one byte stays so that zero is written
    // as 02 01 00.
    while (length > 1 && magnitude[0] == 0)
    {
        ++magnitude;
        --length;
    }
    std::vector<std::uint8_t> contents;
    // A set top bit would make the INTEGER negative, so 80 is written as 02 02 00 80. An empty
    // magnitude is written as zero.
    if (length == 0 || (magnitude[0] & 0x80))
        contents.push_back(0);
    contents.insert(contents.end(), magnitude, magnitude + length);
    DERAppend(out, DER_INTEGER, contents);
}

void DERAppendOID(std::vector<std::uint8_t>& out, const char* dotted)
{
    DERAppend(out, DER_OID, EncodeOID(dotted));
}

void DERAppendTime(std::vector<std::uint8_t>& out, long long seconds)
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 move to the day before: -1 becomes day
    // -1 and second 86399.
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    int y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    char text[40];
    const int hh = static_cast<int>(rest / 3600), mm = static_cast<int>(rest / 60 % 60), ss = static_cast<int>(rest % 60);
    // The range matches the pivot at 50 in DERTimeToUnix, so a two-digit year reads back in the
    // right century.
    if (y >= 1950 && y < 2050)
    {
        std::snprintf(text, sizeof(text), "%02d%02u%02u%02d%02d%02dZ", y % 100, m, d, hh, mm, ss);
        DERAppend(out, DER_UTC_TIME, reinterpret_cast<const std::uint8_t*>(text), 13);
    }
    else
    {
        std::snprintf(text, sizeof(text), "%04d%02u%02u%02d%02d%02dZ", y, m, d, hh, mm, ss);
        DERAppend(out, DER_GENERALIZED_TIME, reinterpret_cast<const std::uint8_t*>(text), 15);
    }
}

bool Base64Decode(const std::string& text, std::vector<std::uint8_t>& out)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            clean += c;
    // The macro gives an upper bound, cut to the real size at the end. The extra byte keeps the
    // buffer from being empty when the text is.
    out.assign(BASE64_DECODE_LENGTH(clean.size()) + 1, 0);
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    size_t produced = out.size();
    // The final call fails when the text stops inside a group of four characters.
    if (!base64_decode_update(&ctx, &produced, out.data(), clean.size(), clean.data()) ||
        !base64_decode_final(&ctx))
    {
        out.clear();
        return false;
    }
    out.resize(produced);
    return true;
}

std::string Base64Encode(const std::uint8_t* data, size_t length)
{
    std::string out(BASE64_ENCODE_RAW_LENGTH(length), '\0');
    base64_encode_raw(&out[0], length, data);
    return out;
}

std::vector<std::vector<std::uint8_t>> PEMDecodeAll(const std::string& text, const char* label)
{
    std::vector<std::vector<std::uint8_t>> blocks;
    const std::string begin = std::string("-----BEGIN ") + label + "-----";
    const std::string end = std::string("-----END ") + label + "-----";
    size_t pos = 0;
    for (;;)
    {
        size_t b = text.find(begin, pos);
        if (b == std::string::npos)
            break;
        b += begin.size();
        size_t e = text.find(end, b);
        // A begin line without its end line stops the search, and the blocks found so far are
        // kept. A complete block that does not decode is skipped.
        if (e == std::string::npos)
            break;
        std::vector<std::uint8_t> der;
        if (Base64Decode(text.substr(b, e - b), der) && !der.empty())
            blocks.push_back(std::move(der));
        pos = e + end.size();
    }
    return blocks;
}

std::string PEMEncode(const std::vector<std::uint8_t>& der, const char* label)
{
    std::string b64 = Base64Encode(der.data(), der.size());
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    // Lines hold 64 characters, the last one what remains; an empty block gives the two armour
    // lines alone.
    for (size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    out += std::string("-----END ") + label + "-----\n";
    return out;
}

} // namespace mu

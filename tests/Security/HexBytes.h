/*
 * Converts test data between byte arrays and lower-case hex text; the vector overload of ToHex
 * hands its storage to the pointer one.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hex text (no separators) to bytes, and back in lower case.
inline std::vector<std::uint8_t> FromHex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    // A trailing odd digit is dropped, so "abc" gives the single byte 0xab; empty text gives no
    // bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const void* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    std::string s;
    for (size_t i = 0; i < length; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<std::uint8_t>& v)
{
    return ToHex(v.data(), v.size());
}

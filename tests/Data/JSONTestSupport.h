#pragma once

// Test helpers for the JSON classes: wide and UTF-8 text of the test literals.

#include <string>

#include "Runtime/CharacterEncodings.h"

namespace jsontest
{

// Wide text from UTF-8 test literals, and back.
inline std::wstring Wide(const std::string& utf8)
{
    std::wstring wide;
    mu::ConvertString(utf8.data(), static_cast<int>(utf8.size()), wide);
    return wide;
}

inline std::string Narrow(const std::wstring& wide)
{
    std::string utf8;
    mu::ConvertString(wide.data(), static_cast<int>(wide.size()), utf8);
    return utf8;
}

} // namespace jsontest

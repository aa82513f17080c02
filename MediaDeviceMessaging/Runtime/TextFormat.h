#pragma once

// printf into a std::string, and the test of text that may stand in a protocol header line.

#include <string>

namespace mu
{

// The whole formatted text, however long; empty when the format gives nothing.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Printable ASCII only: no control byte (CR, LF, TAB...) and nothing above 0x7E.
bool IsPrintableText(const std::string& text);

} // namespace mu

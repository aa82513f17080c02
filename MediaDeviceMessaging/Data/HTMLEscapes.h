#pragma once

// The escapes of texts placed in web pages, one per place a text can land. Every text that
// comes from a request, a device or a file goes through the one that fits where it lands:
// - HTMLText: element content and quoted attribute values ("&", "<", ">", '"', "'" as
//   entities; NUL and other control characters but tab, CR and LF dropped);
// - URLComponent: one part of a URL (path segment or query name or value): every byte but
//   the unreserved ones ("A-Z a-z 0-9 - . _ ~") as "%XX";
// - JavaScriptString: the inside of a quoted JavaScript string in a page: every character
//   but ASCII letters, digits, space and ",._-" as "\xXX" or "\uXXXX", so that neither a
//   quote nor "</script>" can end it.
// Wide texts are taken as UTF-8.

#include <string>

namespace mu
{
std::string HTMLText(const std::string& text);
std::string HTMLText(const std::wstring& text);
std::string URLComponent(const std::string& text);
std::string URLComponent(const std::wstring& text);
std::string JavaScriptString(const std::string& text);
std::string JavaScriptString(const std::wstring& text);
} // namespace mu

/*
 * Rewrites the caller's string in place, with wide and narrow overloads sharing one rule type per
 * direction.
 */
#include "Data/XMLEscapes.h"

namespace mu
{
void EscapeXML(std::wstring& text)
{
    ReplaceCharsWithStrings<std::wstring, SEscapeXMLText>(text);
}

void EscapeXML(std::string& text)
{
    ReplaceCharsWithStrings<std::string, SEscapeXMLText>(text);
}

void UnEscapeXML(std::wstring& text)
{
    // Escaping uses a separate rule type, so keep both in step.
    ReplaceAllSubstringsWithChar<std::wstring, SUnEscapeXMLText>(text);
}

void UnEscapeXML(std::string& text)
{
    ReplaceAllSubstringsWithChar<std::string, SUnEscapeXMLText>(text);
}
} // namespace mu

#pragma once

// Splits a complete multipart/form-data body into its parts. Only the names are copied: the
// data of each part point into the caller's body, which must outlive the use of the parts.

#include <string>
#include <vector>

struct SFormPart
{
    std::string m_sName;      // the name parameter of Content-Disposition
    std::string m_sFileName;  // its filename parameter; empty for plain fields
    int m_iDataLength = 0;
    const char* m_pData = nullptr;  // inside the parsed body; not owned

    void Reset();
};

class CMultipartFormParser
{
public:
    CMultipartFormParser() = default;
    ~CMultipartFormParser() = default;

    // Parses a body with the boundary of its Content-Type header (without the leading "--")
    // and appends the parts found, in body order; the parts before a failure stay.
    bool FromBuffer(const void* body, int length, const std::string& boundary);
    // The first part with exactly that field name; null when none.
    SFormPart* FindPartByName(const std::string& name) const;

    const std::vector<SFormPart>& GetParts() const { return m_vParts; }

private:
    std::vector<SFormPart> m_vParts;
};

// Feeds a multipart/form-data body to the form parser the way the web server does: the
// boundary from the Content-Type header, the body as received. The input is the boundary,
// a newline, then the body. Every part must lie inside the body and be found by its name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Data/MultipartFormParser.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "Multipart form check failed: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const void* newline = std::memchr(text, '\n', size);
    if (newline == nullptr)
        return 0;
    size_t boundaryLength = size_t(static_cast<const char*>(newline) - text);
    std::string boundary(text, boundaryLength);
    // The body in a buffer of exactly its size, so that a read past its end is caught.
    std::vector<char> body(text + boundaryLength + 1, text + size);
    const char* begin = body.empty() ? nullptr : body.data();
    const char* end = begin + body.size();

    CMultipartFormParser parser;
    parser.FromBuffer(begin, int(body.size()), boundary);
    const std::vector<SFormPart>& parts = parser.GetParts();
    unsigned sum = 0;
    const char* previousEnd = begin;
    for (const SFormPart& part : parts)
    {
        Check(part.m_iDataLength >= 0, "negative part length");
        Check(part.m_pData >= previousEnd && part.m_pData + part.m_iDataLength <= end,
              "part data outside the body or out of order");
        for (int i = 0; i < part.m_iDataLength; i++)
            sum += static_cast<unsigned char>(part.m_pData[i]);
        previousEnd = part.m_pData + part.m_iDataLength;
        SFormPart* found = parser.FindPartByName(part.m_sName);
        Check(found != nullptr && found->m_sName == part.m_sName, "a part is not found by its name");
    }
    // The data are read so that a range past the body shows.
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}

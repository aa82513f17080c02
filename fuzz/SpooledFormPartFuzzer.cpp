// Feeds a multipart/form-data body, as an administration upload writes it to a file, to the
// reader that finds a part in the file piece by piece. The input: one byte for the piece size
// (1 to 256 bytes), one for the field name looked for, the boundary up to a newline, then the
// body. The parser of bodies held in memory is the oracle: a part the file reader finds is the
// first part of that name the parser finds (same file name, same data at the same place), and a
// part of a body the parser reads whole is found.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Data/MultipartFormParser.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "ServerAdminWebExtension/SpooledFormPart.h"

using fuzzsupport::Check;

namespace
{

const char* const NAMES[] = {"file", "note", "a", ""};

bool WriteAll(int descriptor, const std::string& body)
{
    size_t at = 0;
    while (at < body.size())
    {
        ssize_t written = write(descriptor, body.data() + at, body.size() - at);
        if (written <= 0)
            return false;
        at += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    fuzzsupport::CInput input(data, size);
    const int piece = 1 + input.Byte();
    const std::string name = NAMES[input.Byte() % (sizeof(NAMES) / sizeof(NAMES[0]))];
    const std::string rest = input.Bytes(size);
    const size_t newline = rest.find('\n');
    if (newline == std::string::npos)
        return 0;
    const std::string boundary = rest.substr(0, newline);
    const std::string body = rest.substr(newline + 1);

    int descriptor = memfd_create("spooled-body", 0);
    if (descriptor < 0)
        return 0;
    if (!WriteAll(descriptor, body))
    {
        close(descriptor);
        return 0;
    }
    SSpooledFormPart part;
    const bool found =
        SSpooledFormPart::Find(descriptor, static_cast<long long>(body.size()), boundary, name, part, piece);
    close(descriptor);

    CMultipartFormParser parser;
    const bool parsed = parser.FromBuffer(body.data(), static_cast<int>(body.size()), boundary);
    const SFormPart* expected = parser.FindPartByName(name);
    if (found)
    {
        Check(expected != nullptr);
        Check(part.m_sName == name && part.m_sFileName == expected->m_sFileName);
        Check(part.m_llDataOffset >= 0 && part.m_llDataLength >= 0 &&
              part.m_llDataOffset + part.m_llDataLength <= static_cast<long long>(body.size()));
        Check(part.m_llDataLength == expected->m_iDataLength);
        if (expected->m_iDataLength > 0)
            Check(part.m_llDataOffset == expected->m_pData - body.data());
    }
    else
    {
        Check(!parsed || !expected);
    }
    return 0;
}

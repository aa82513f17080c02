#include "ServerAdminWebExtension/SpooledFormPart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Data/MultipartFormParser.h"

namespace
{

// A part's header block is read whole; a longer one is refused.
const int MAX_HEADER_BLOCK = 16384;

// Up to count bytes at the offset; false on a read error.
bool ReadAt(int descriptor, long long offset, char* buffer, int count, int& read)
{
    read = 0;
    while (read < count)
    {
        ssize_t n = pread(descriptor, buffer + read, size_t(count - read), off_t(offset + read));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        read += int(n);
    }
    return true;
}

// The first position at or after from (below end) where the token starts; -1 when none.
long long FindToken(int descriptor, long long from, long long end, const std::string& token, int piece)
{
    const int size = static_cast<int>(token.size());
    piece = std::max(piece, 2 * size);
    std::vector<char> buffer(static_cast<size_t>(piece));
    for (long long at = from; at + size <= end;)
    {
        int count = static_cast<int>(std::min<long long>(piece, end - at));
        int read = 0;
        if (!ReadAt(descriptor, at, buffer.data(), count, read) || read < size)
            return -1;
        auto found = std::search(buffer.begin(), buffer.begin() + read, token.begin(), token.end());
        if (found != buffer.begin() + read)
            return at + (found - buffer.begin());
        // The next piece starts where a token cut by this piece's end would start.
        at += read - size + 1;
    }
    return -1;
}

} // namespace

bool SSpooledFormPart::Find(int descriptor, long long length, const std::string& boundary, const std::string& name,
                            SSpooledFormPart& part, int piece)
{
    if (descriptor < 0 || length < 2 || boundary.empty())
        return false;
    const std::string delimiter = "--" + boundary;
    const std::string search = "\r\n" + delimiter;
    std::vector<char> block(MAX_HEADER_BLOCK);
    int read = 0;
    if (!ReadAt(descriptor, 0, block.data(), static_cast<int>(delimiter.size()), read) ||
        read != static_cast<int>(delimiter.size()) || std::memcmp(block.data(), delimiter.data(), delimiter.size()) != 0)
        return false;
    long long position = static_cast<long long>(delimiter.size());
    for (;;)
    {
        // The rest of the delimiter line, then the header block up to its empty line.
        if (!ReadAt(descriptor, position, block.data(), static_cast<int>(std::min<long long>(MAX_HEADER_BLOCK,
                                                                                            length - position)),
                    read) ||
            read < 2)
            return false;
        int at = 0;
        if (block[0] == '-' && block[1] == '-')
            return false; // the closing delimiter: no such part
        if (block[0] == '\r' && block[1] == '\n')
            at = 2;
        else if (block[0] == '\n')
            at = 1;
        const char* start = block.data() + at;
        const char* blockEnd = block.data() + read;
        const char* headersEnd = nullptr;
        for (const char* line = start; line < blockEnd;)
        {
            const char* newline = static_cast<const char*>(std::memchr(line, '\n', size_t(blockEnd - line)));
            if (!newline)
                return false;
            bool empty = newline == line || (newline == line + 1 && *line == '\r');
            line = newline + 1;
            if (empty)
            {
                headersEnd = line;
                break;
            }
        }
        if (!headersEnd)
            return false;
        // The header block goes through the parser that reads bodies in memory.
        std::string headers(start, headersEnd);
        std::string probe = delimiter + "\r\n" + headers + search + "--\r\n";
        CMultipartFormParser parser;
        if (!parser.FromBuffer(probe.data(), static_cast<int>(probe.size()), boundary) || parser.GetParts().empty())
            return false;
        long long dataOffset = position + (headersEnd - block.data());
        long long dataEnd = FindToken(descriptor, dataOffset, length, search, piece);
        if (dataEnd < 0)
            return false;
        const SFormPart& found = parser.GetParts().front();
        if (found.m_sName == name)
        {
            part.m_sName = found.m_sName;
            part.m_sFileName = found.m_sFileName;
            part.m_llDataOffset = dataOffset;
            part.m_llDataLength = dataEnd - dataOffset;
            return true;
        }
        position = dataEnd + static_cast<long long>(search.size());
    }
}

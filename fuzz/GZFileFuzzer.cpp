// Reads arbitrary bytes as a gzip stream through CGZFile over an in-memory file, as an
// uploaded .gz file is read. The first input byte sets how many bytes each read of the file
// gives, so that short reads are exercised. The stream is read whole, read again after
// Rewind, and read at positions reached by Seek: every way must give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Data/GZFile.h"
#include "Support/ChunkedReader.h"

namespace
{

// Uncompressed bytes read at most; a small input may inflate a thousandfold.
const size_t kMostOutput = 256u << 10;

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "gzip reading check failed: %s\n", what);
        std::abort();
    }
}

// Reads up to `most` bytes in pieces of `piece`; stops at the first result that is not positive.
std::string ReadAll(CGZFile& file, size_t most, int piece)
{
    std::string bytes;
    std::vector<char> buffer(static_cast<size_t>(piece));
    while (bytes.size() < most)
    {
        int wanted = int(std::min<size_t>(size_t(piece), most - bytes.size()));
        int count = file.Read(buffer.data(), wanted);
        Check(count <= wanted, "more bytes than asked");
        if (count <= 0)
            break;
        bytes.append(buffer.data(), size_t(count));
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const int piece = 1 + data[0] % 64 * 97;
    testsupport::CChunkedReader reader(data + 1, size - 1, data[0] < 128 ? piece : (1 << 30));
    CGZFile file;
    if (!file.SetReader(&reader))
        return 0;

    const std::string first = ReadAll(file, kMostOutput, 4096);
    Check(file.GetPosition() == first.size(), "position is not the bytes delivered");

    int start = file.Rewind();
    Check(start >= 0, "rewind failed");
    Check(file.GetPosition() == 0, "rewind does not go back to 0");
    // Tiny pieces only over the start, to keep runs fast.
    const int secondPiece = 1 + data[0] % 13 * 311;
    const size_t secondSize = secondPiece < 64 ? std::min<size_t>(first.size(), 4096) : first.size();
    const std::string second = ReadAll(file, secondSize, secondPiece);
    Check(second == first.substr(0, secondSize), "rewound stream gives other bytes");

    // Positions forward, backward and at the end.
    const unsigned long long positions[] = {first.size() / 2, first.size() / 3, first.size(), 1, 0};
    for (unsigned long long position : positions)
    {
        long long reached = file.Seek(position);
        if (reached < 0)
            continue;
        Check(static_cast<unsigned long long>(reached) == position, "seek reached another position");
        Check(file.GetPosition() == position, "position after seek");
        std::string rest = ReadAll(file, std::min<size_t>(first.size() - size_t(position), 1000), 333);
        Check(rest == first.substr(size_t(position), rest.size()), "bytes after seek differ");
    }
    file.Close();
    return 0;
}

// Searches arbitrary bytes as a tar archive with CTAR over an in-memory file, as an uploaded
// archive is searched; an input that starts as gzip is read through CGZFile, as a .tar.gz is.
// It looks for the name in the first header, names used by the seeds and a missing name;
// a member found must read back as the bytes at its place in the archive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Data/GZFile.h"
#include "Data/TAR.h"
#include "Runtime/LoggerInterfaces.h"
#include "Support/NullLogger.h"
#include "Support/ChunkedReader.h"

namespace
{

testsupport::CNullLogger g_nlLogger;
const unsigned long long kMostRead = 64u << 10;

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "TAR reading check failed: %s\n", what);
        std::abort();
    }
}

// Reads up to `size` bytes of the member, at most 64 KiB.
std::string ReadMember(CTAR& tar, unsigned long long size)
{
    std::string bytes;
    char buffer[4096];
    const unsigned long long limit = std::min<unsigned long long>(size, kMostRead);
    while (bytes.size() < limit)
    {
        int wanted = int(std::min<unsigned long long>(sizeof(buffer), limit - bytes.size()));
        int count = tar.Read(buffer, wanted);
        if (count <= 0)
            break;
        Check(count <= wanted, "more bytes than asked");
        bytes.append(buffer, size_t(count));
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    g_ptlTextLogger = &g_nlLogger;
    testsupport::CChunkedReader archive(data, size);
    CGZFile gz;
    const bool compressed = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
    if (compressed && !gz.SetReader(&archive))
        return 0;
    IFileReader* reader = compressed ? static_cast<IFileReader*>(&gz) : &archive;

    CTAR tar;
    tar.m_ptlLogger = &g_nlLogger;
    if (!tar.OpenForReading(reader))
        return 0;
    std::vector<std::string> names = {"hello.txt", "dir/hello.txt", "missing.bin",
                                      std::string(100, 'd') + "/" + std::string(80, 'n') + ".txt"};
    if (size >= 100)
        names.push_back(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 100)));
    for (const std::string& name : names)
    {
        unsigned long long memberSize = 0;
        if (!tar.SeekToFile(name.c_str(), memberSize))
            continue;
        unsigned long long start = reader->GetPosition();
        Check(start % 512 == 0 && start >= 512, "member data not behind a header block");
        std::string bytes = ReadMember(tar, memberSize);
        if (!compressed)
        {
            Check(start <= size, "member starts beyond the archive");
            size_t expected = size_t(std::min<unsigned long long>({memberSize, kMostRead, size - start}));
            Check(bytes.size() == expected, "member read short inside the archive");
            Check(std::memcmp(bytes.data(), data + start, bytes.size()) == 0, "member bytes differ from the archive");
        }
    }
    return 0;
}

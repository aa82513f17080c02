// Feeds peer text to both readers of the Range header: the connection's "bytes=first-last"
// reader and the stored-file route's resolution against a file size (the first eight input
// bytes, little-endian, give the size; the rest is the header value). A resolved range lies
// inside the file and names at least one byte, and its plain form "bytes=first-last" reads
// back as the same range; anything not read leaves start and count at 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/Sticky.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "Range check failed: %s\n", what);
        std::abort();
    }
}

std::string Plain(unsigned long long first, unsigned long long last)
{
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

void CheckFileRange(const std::string& value, unsigned long long size)
{
    typedef CMessagingProtocolManagement Hub;
    unsigned long long start = 1;
    unsigned long long count = 1;
    Hub::EHTTPByteRange range = Hub::ResolveHTTPByteRange(value, size, start, count);
    if (range != Hub::HBR_SATISFIABLE)
    {
        Check(range == Hub::HBR_NONE || range == Hub::HBR_UNSATISFIABLE, "an unknown resolution");
        Check(start == 0 && count == 0, "an unresolved range with a start or a count");
        return;
    }
    Check(size > 0 && start < size, "a range that starts past the file");
    Check(count >= 1 && count <= size - start, "a range of no bytes or past the file's end");
    unsigned long long again = 0;
    unsigned long long againCount = 0;
    Check(Hub::ResolveHTTPByteRange(Plain(start, start + count - 1), size, again, againCount) == Hub::HBR_SATISFIABLE &&
              again == start && againCount == count,
          "the plain form of a resolved range reads otherwise");
    // The same range of a larger file is the same bytes, unless it ran to the file's end.
    if (size < ~0ULL && start + count < size)
    {
        Check(Hub::ResolveHTTPByteRange(value, size + 1, again, againCount) == Hub::HBR_SATISFIABLE,
              "a range inside a file is not one inside a larger file");
    }
}

void CheckConnectionRange(CMessagingConnnectionContext& context, const std::string& value)
{
    context.GetHttpReadContext()->m_sRange = value;
    unsigned long long start = 1;
    unsigned long long count = 1;
    if (!context.GetHTTPRange(start, count))
    {
        Check(start == 0 && count == 0, "a refused range with a start or a count");
        return;
    }
    Check(value.compare(0, 6, "bytes=") == 0, "a range of another unit");
    if (count == 0)
        return;
    Check(start + (count - 1) >= start, "a range past the largest offset");
    context.GetHttpReadContext()->m_sRange = Plain(start, start + count - 1);
    unsigned long long again = 0;
    unsigned long long againCount = 0;
    Check(context.GetHTTPRange(again, againCount) && again == start && againCount == count,
          "the plain form of a range reads otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CMessagingConnnectionContext* context = [] {
        CMessagingConnnectionContext* made = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
        made->AddRef();
        return made;
    }();
    if (size < 8 || size > 4096)
        return 0;
    unsigned long long fileSize = 0;
    for (int i = 7; i >= 0; --i)
        fileSize = (fileSize << 8) | data[i];
    const std::string value(reinterpret_cast<const char*>(data + 8), size - 8);
    CheckFileRange(value, fileSize);
    // Small files too, where suffixes and ends meet the size.
    CheckFileRange(value, fileSize % 1000);
    CheckConnectionRange(*context, value);
    return 0;
}

// Inflates arbitrary bytes as a zlib stream with both forms of ZlibUncompressBuffer, as the
// peers' compressed messages are inflated. The first two input bytes choose the output limit
// and the kind of output block; the two forms must agree with each other and with zlib.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "Data/ZlibCompress.h"
#include "Runtime/MemBlockPtr.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "zlib inflating check failed: %s\n", what);
        std::abort();
    }
}

// zlib's own view: the bytes the stream inflates to, up to `most`, and whether it ended.
std::string Reference(const uint8_t* source, size_t length, size_t most, bool& ended)
{
    std::string out(most + 1, '\0');
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    ended = false;
    if (inflateInit(&stream) != Z_OK)
        return std::string();
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = uInt(length);
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = uInt(out.size());
    int result = inflate(&stream, Z_FINISH);
    ended = result == Z_STREAM_END;
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20))
        return 0;
    static const unsigned int limits[] = {0, 1, 7, 100, 1024, 1025, 4096, 65536};
    const unsigned int limit = limits[data[0] % 8];
    const int blockKind = data[1] % 4;
    const uint8_t* source = data + 2;
    const unsigned int length = unsigned(size - 2);

    // A heap copy of exactly the input, so that a read past its end is caught.
    std::vector<uint8_t> copy(source, source + length);
    const uint8_t* input = copy.empty() ? nullptr : copy.data();

    // The buffer form, into exactly `limit` bytes.
    std::vector<char> destination(limit);
    int destinationLength = int(limit);
    int bufferResult = ZlibUncompressBuffer(input, int(length), limit ? destination.data() : nullptr, &destinationLength);

    // The block form: an empty block, a small owned one, a borrowed one, or a large one.
    char borrowed[16];
    std::memset(borrowed, 'b', sizeof(borrowed));
    CMemBlockPtr block;
    if (blockKind == 1)
        block.Create(3);
    else if (blockKind == 2)
        block.AssignStaticBlock(borrowed, sizeof(borrowed));
    else if (blockKind == 3)
        block.Create(70000);
    unsigned int blockLength = 12345;
    int blockResult = ZlibUncompressBuffer(input, length, block, &blockLength, limit);

    Check(bufferResult == blockResult, "the two forms disagree");
    bool ended = false;
    std::string expected = Reference(input, length, limit, ended);
    if (bufferResult == 0)
    {
        Check(destinationLength >= 0 && unsigned(destinationLength) <= limit, "buffer length out of range");
        Check(blockLength == unsigned(destinationLength), "the two forms give other lengths");
        Check(blockLength <= block.GetSize(), "block shorter than its data");
        std::string fromBuffer(destination.data(), size_t(destinationLength));
        Check(blockLength == 0 || std::memcmp(block.GetData(), fromBuffer.data(), blockLength) == 0,
              "the two forms give other bytes");
        Check(fromBuffer == expected.substr(0, fromBuffer.size()), "bytes differ from zlib's");
        Check(expected.size() <= limit, "more data than the limit accepted");
    }
    else
    {
        Check(bufferResult < 0 || bufferResult == Z_NEED_DICT, "failure that is no zlib error");
        Check(!ended || expected.size() > limit || bufferResult == Z_NEED_DICT,
              "a complete stream within the limit refused");
    }
    return 0;
}

#include "Data/ZlibCompress.h"

#include "Runtime/MemBlockPtr.h"
#include "Runtime/StateReport.h"

#include <string.h>
#include <zlib.h>

namespace
{
    // Inflates into out/room; when room is 0 a one-byte probe tells whether the stream
    // would produce more. Sets produced to the bytes written into out and filled when the
    // room was used up, so that inflate may hold more. Returns the zlib result, Z_BUF_ERROR
    // for output beyond the room; Z_OK when all input was taken before and nothing more
    // comes (a stream cut short).
    int InflateInto(z_stream& stream, unsigned char* out, unsigned int room, unsigned int& produced, bool& filled)
    {
        unsigned char probe;
        bool probing = room == 0;
        stream.next_out = probing ? &probe : out;
        stream.avail_out = probing ? 1u : room;
        uInt inputBefore = stream.avail_in;
        int result = inflate(&stream, Z_NO_FLUSH);
        filled = false;
        if (probing)
        {
            produced = 0;
            if (stream.avail_out == 0)
                return Z_BUF_ERROR;
        }
        else
        {
            produced = room - stream.avail_out;
            filled = stream.avail_out == 0;
        }
        if (result == Z_BUF_ERROR && inputBefore == 0 && produced == 0)
            return Z_OK; // nothing left to give
        if (result == Z_OK && produced == 0 && stream.avail_in == inputBefore && stream.avail_in != 0)
            return Z_BUF_ERROR; // no progress at all
        return result;
    }

    // One deflate state per thread, reset for each buffer. A fresh state for every message
    // allocated and cleared about 256 KB each time, and the heap then handed those touched
    // pages to the next large block, such as a new connection's buffers.
    class CThreadDeflater
    {
    public:
        ~CThreadDeflater()
        {
            if (m_bReady)
                deflateEnd(&m_zsStream);
        }
        // The state ready for a new buffer; null when it cannot be made.
        z_stream* Begin()
        {
            if (m_bReady && deflateReset(&m_zsStream) == Z_OK)
                return &m_zsStream;
            if (m_bReady)
                deflateEnd(&m_zsStream); // a state that cannot be reset is made again
            m_bReady = false;
            memset(&m_zsStream, 0, sizeof(m_zsStream));
            if (deflateInit(&m_zsStream, 1) != Z_OK)
                return nullptr;
            m_bReady = true;
            return &m_zsStream;
        }

    private:
        z_stream m_zsStream;
        bool m_bReady = false;
    };

    thread_local CThreadDeflater t_tdDeflater;
}

extern "C" int ZlibCompressBuffer(void* destination, int* destinationLength, const void* source, int sourceLength)
{
    CFunctionSwitch fs("::ZCB");
    if (destinationLength == nullptr || *destinationLength < 0 || sourceLength < 0 ||
        (destination == nullptr && *destinationLength > 0) || (source == nullptr && sourceLength > 0))
        return Z_STREAM_ERROR;
    z_stream* deflater = t_tdDeflater.Begin();
    if (deflater == nullptr)
        return Z_MEM_ERROR;
    z_stream& stream = *deflater;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    stream.avail_in = static_cast<uInt>(sourceLength);
    stream.next_out = static_cast<Bytef*>(destination);
    stream.avail_out = static_cast<uInt>(*destinationLength);
    int result = deflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_BUF_ERROR)
        return result;
    if (stream.avail_in != 0 || (result == Z_BUF_ERROR && stream.avail_out == 0)) // no room
        return 1;
    result = deflate(&stream, Z_FINISH);
    if (result != Z_STREAM_END)
        return result < 0 && result != Z_BUF_ERROR ? result : 1;
    *destinationLength = static_cast<int>(stream.total_out);
    return 0;
}

int ZlibUncompressBuffer(const void* source, unsigned int sourceLength, CMemBlockPtr& output,
                         unsigned int* outputLength, unsigned int maxOutputLength)
{
    CFunctionSwitch fs("::ZUB1");
    if (outputLength != nullptr)
        *outputLength = 0;
    if (source == nullptr && sourceLength > 0)
        return Z_STREAM_ERROR;
    if (sourceLength == 0)
        return Z_BUF_ERROR; // not even a header
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    int result = inflateInit(&stream);
    if (result != Z_OK)
        return result;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    stream.avail_in = sourceLength;

    unsigned int capacity = output.GetSize() < maxOutputLength ? output.GetSize() : maxOutputLength;
    unsigned int wanted = sourceLength < maxOutputLength ? sourceLength : maxOutputLength;
    if (capacity < wanted)
    {
        if (output.ResizeIfNeeded(wanted) == nullptr)
        {
            inflateEnd(&stream);
            return -1;
        }
        capacity = wanted;
    }

    unsigned int total = 0;
    for (;;)
    {
        unsigned int produced = 0;
        bool filled = false;
        unsigned char* at = total < capacity ? output.GetData() + total : nullptr;
        result = InflateInto(stream, at, capacity - total, produced, filled);
        total += produced;
        if (result == Z_STREAM_END)
        {
            result = Z_OK;
            break;
        }
        // With the input used up, inflate may still hold output when the room ran out.
        if (result != Z_OK || (stream.avail_in == 0 && !filled))
            break;
        if (total < capacity || capacity >= maxOutputLength)
            continue; // room left, or the next pass probes beyond the limit

        unsigned long long doubled = capacity == 0 ? 1024ull : 2ull * capacity;
        unsigned int grown = doubled < maxOutputLength ? static_cast<unsigned int>(doubled) : maxOutputLength;
        // A borrowed block gets fresh memory without its contents: carry the bytes over.
        unsigned char* before = output.GetData();
        bool wasBorrowed = output.IsStatic();
        unsigned char* data = output.ResizeIfNeeded(grown);
        if (data == nullptr)
        {
            result = -1;
            break;
        }
        if (wasBorrowed && data != before && total > 0)
            memcpy(data, before, total);
        capacity = grown;
    }
    inflateEnd(&stream);
    if (result != Z_OK)
        return result;
    if (outputLength != nullptr)
        *outputLength = total;
    return 0;
}

int ZlibUncompressBuffer(const void* source, int sourceLength, void* destination, int* destinationLength)
{
    CFunctionSwitch fs("::ZUB2");
    if (destinationLength == nullptr || *destinationLength < 0 || sourceLength < 0 ||
        (destination == nullptr && *destinationLength > 0) || (source == nullptr && sourceLength > 0))
        return Z_STREAM_ERROR;
    if (sourceLength == 0)
        return Z_BUF_ERROR; // not even a header
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    int result = inflateInit(&stream);
    if (result != Z_OK)
        return result;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    stream.avail_in = static_cast<uInt>(sourceLength);
    unsigned int capacity = static_cast<unsigned int>(*destinationLength);
    unsigned char* out = static_cast<unsigned char*>(destination);
    unsigned int total = 0;
    for (;;)
    {
        unsigned int produced = 0;
        bool filled = false;
        result = InflateInto(stream, total < capacity ? out + total : nullptr, capacity - total, produced, filled);
        total += produced;
        if (result == Z_STREAM_END)
        {
            result = Z_OK;
            break;
        }
        if (result != Z_OK || (stream.avail_in == 0 && !filled))
            break;
    }
    inflateEnd(&stream);
    if (result != Z_OK)
        return result;
    *destinationLength = static_cast<int>(total);
    return 0;
}

/*
 * Reads and writes gzip data through a file it opens itself or through a reader or writer given by
 * the caller. zlib handles only the raw deflate data; the member header, the CRC and the trailer
 * are handled here. Opening sets up one stream state, in either read or write mode, which the
 * other calls share until Close. Reading checks each member's CRC, continues into a following
 * member, and passes input that is not gzip through unchanged. Writing needs Close, since only
 * that finishes the deflate data and adds the trailer.
 */
#include "Data/GZFile.h"

#include "Runtime/FileAccess.h"
#include "Runtime/StateReport.h"

#include <string.h>
#include <zlib.h>

#include <new>

namespace
{
    // Size of the input or output buffer and of the Seek scratch; the fill level in FlushStream is
    // computed from it, so the allocations and this value must agree.
    const unsigned int kBufferSize = 16384;
    // Written in front of the data, in the layout CheckHeader reads: two identifying bytes, the
    // method, the flags, then six bytes that it skips. The flags are 0, so no optional field
    // follows.
    const unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};

    // Bits of the header's flag byte. Each of these four announces an optional field that
    // CheckHeader must step over, in the file's order, to reach the deflate data.
    const int kFlagHeaderCrc = 0x02;
    const int kFlagExtra = 0x04;
    const int kFlagName = 0x08;
    const int kFlagComment = 0x10;
    // The top three bits; a header with one of them set is rejected.
    const int kFlagsReserved = 0xE0;

    // Everything except Z_OK and Z_STREAM_END counts as failed, Z_BUF_ERROR included, so callers
    // must turn a harmless Z_BUF_ERROR into Z_OK first.
    bool IsFailed(int result)
    {
        return result != Z_OK && result != Z_STREAM_END;
    }
}

// Everything that belongs to one open stream. It frees its buffers itself, but deflateEnd or
// inflateEnd has to be called before it is deleted, as the destructor does not know which applies.
struct CGZFile::SStreamState
{
    z_stream m_zsStream;
    int m_iResult = Z_OK;       // the last zlib result: the stream's error state
    int m_iHeaderResult = Z_OK; // the first member's header check, restored by Rewind
    bool m_bEnd = false;        // the reader has no more input
    unsigned char* m_pbBuffer = nullptr; // input (reading) or output (writing)
    unsigned char* m_pbScratch = nullptr; // for Seek, made on first use
    // CRC of the uncompressed bytes of the current member, restarted for each member.
    uLong m_ulCrc = 0;
    // The input is not gzip, and Read copies it as it is.
    bool m_bTransparent = false;
    // What the first header check found, kept so that Rewind can restore it.
    bool m_bStartsTransparent = false;
    char m_cMode = 0;           // 'r' or 'w'
    // Offset in the underlying file where the data start, behind the first header; 0 for input
    // without one when reading began at offset 0.
    unsigned long long m_ullStart = 0;
    // When writing, the uncompressed bytes accepted so far, which is the position reported. When
    // reading, the input bytes used up as data.
    unsigned long long m_ullIn = 0;
    // Bytes delivered to the caller, the position when reading. Writing leaves it at 0.
    unsigned long long m_ullOut = 0;

    // zlib needs the allocator fields set before the init call; zero selects its default
    // allocator.
    SStreamState() { memset(&m_zsStream, 0, sizeof(m_zsStream)); }
    ~SStreamState()
    {
        delete[] m_pbBuffer;
        delete[] m_pbScratch;
    }

    unsigned char* Scratch()
    {
        if (m_pbScratch == nullptr)
        {
            m_pbScratch = new (std::nothrow) unsigned char[kBufferSize];
            // Seek writes this block as filler, so it has to be zero. Reading overwrites it, but a
            // state has a single mode, so a writer's block stays zero.
            if (m_pbScratch != nullptr)
                memset(m_pbScratch, 0, kBufferSize);
        }
        return m_pbScratch;
    }
};

CGZFile::CGZFile() : m_pState(nullptr), m_pReader(nullptr), m_pWriter(nullptr)
{
}

CGZFile::~CGZFile()
{
    Close();
}

bool CGZFile::IsWriting() const
{
    return m_pState != nullptr && m_pState->m_cMode == 'w' && m_pWriter != nullptr;
}

bool CGZFile::IsReading() const
{
    return m_pState != nullptr && m_pState->m_cMode == 'r' && m_pReader != nullptr;
}

bool CGZFile::Open(const wchar_t* path, FileMode mode, bool flag)
{
    CFunctionSwitch fs("GZF::Open");
    // Closing first leaves m_pState null, so that SetReader and SetWriter below do not call Close
    // themselves and shut the file just opened.
    Close();
    if (path == nullptr)
        return false;
    if (!m_faFile.Open(path, static_cast<CFileAccess::FileMode>(mode), flag))
        return false;
    m_wsPath = path;
    if (mode == FM_READ_EXISTING)
        return SetReader(&m_faFile);
    if (mode == FM_CREATE_OVERWRITE || mode == FM_RW_CREATE)
        return SetWriter(&m_faFile);
    return false;
}

// The writer is not owned. It must stay usable until Close or the destructor has run, because the
// last data and the trailer are written there.
bool CGZFile::SetWriter(IFileWriter* writer)
{
    CFunctionSwitch fs("GZF::SW");
    if (m_pState != nullptr)
        Close();
    if (writer == nullptr)
        return false;
    SStreamState* state = new (std::nothrow) SStreamState;
    if (state == nullptr)
        return false;
    // Negative window bits ask zlib for raw deflate data without its own header and checksum,
    // which leaves the gzip framing to this class.
    if (deflateInit2(&state->m_zsStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
    {
        delete state;
        return false;
    }
    state->m_pbBuffer = new (std::nothrow) unsigned char[kBufferSize];
    // The header goes out at once, so a writer that cannot take it makes the call fail here rather
    // than at the first Write.
    if (state->m_pbBuffer == nullptr ||
        writer->Write(kHeader, sizeof(kHeader)) != static_cast<int>(sizeof(kHeader)))
    {
        deflateEnd(&state->m_zsStream);
        delete state;
        return false;
    }
    state->m_zsStream.next_out = state->m_pbBuffer;
    state->m_zsStream.avail_out = kBufferSize;
    state->m_ulCrc = crc32(0L, Z_NULL, 0);
    state->m_cMode = 'w';
    state->m_ullStart = sizeof(kHeader);
    m_pState = state;
    m_pWriter = writer;
    return true;
}

// A bad header does not make this fail: the error is kept in the state, and Read then returns -1.
// The reader is not owned and must outlive its use here.
bool CGZFile::SetReader(IFileReader* reader)
{
    CFunctionSwitch fs("GZF::SR");
    if (m_pState != nullptr)
        Close();
    if (reader == nullptr)
        return false;
    SStreamState* state = new (std::nothrow) SStreamState;
    if (state == nullptr)
        return false;
    if (inflateInit2(&state->m_zsStream, -MAX_WBITS) != Z_OK)
    {
        delete state;
        return false;
    }
    state->m_pbBuffer = new (std::nothrow) unsigned char[kBufferSize];
    if (state->m_pbBuffer == nullptr)
    {
        inflateEnd(&state->m_zsStream);
        delete state;
        return false;
    }
    state->m_zsStream.next_in = state->m_pbBuffer;
    state->m_zsStream.avail_in = 0;
    state->m_ulCrc = crc32(0L, Z_NULL, 0);
    state->m_cMode = 'r';
    // Both members must be set before CheckHeader, which fetches its bytes through them.
    m_pState = state;
    m_pReader = reader;

    CheckHeader();
    state->m_iHeaderResult = state->m_iResult;
    state->m_bStartsTransparent = state->m_bTransparent;
    unsigned long long position = reader->GetPosition();
    // The reader is ahead by whatever is still buffered. If a file of 500 bytes was read in one go
    // and its header took 10, 490 bytes are left and the data start at 500 - 490 = 10.
    state->m_ullStart = position >= state->m_zsStream.avail_in ? position - state->m_zsStream.avail_in : 0;
    return true;
}

// Next input byte, refilling the buffer when it is empty, or -1 at the end. The end is remembered
// in m_bEnd, which CheckHeader uses to notice a header that was cut short.
int CGZFile::GetByte()
{
    z_stream& stream = m_pState->m_zsStream;
    if (m_pState->m_bEnd)
        return -1;
    if (stream.avail_in == 0)
    {
        int count = m_pReader->Read(m_pState->m_pbBuffer, kBufferSize);
        if (count <= 0)
        {
            m_pState->m_bEnd = true;
            return -1;
        }
        stream.next_in = m_pState->m_pbBuffer;
        stream.avail_in = static_cast<uInt>(count);
    }
    stream.avail_in--;
    return *stream.next_in++;
}

// Reads four bytes, lowest first: 78 56 34 12 in hex gives 0x12345678. On false the value may be
// partly filled.
bool CGZFile::GetLong(unsigned long& value)
{
    value = 0;
    for (int i = 0; i < 4; ++i)
    {
        int byte = GetByte();
        if (byte < 0)
            return false;
        value |= static_cast<unsigned long>(byte) << (8 * i);
    }
    return true;
}

// Reads a member header at the current input, or finds that the input is not gzip.
void CGZFile::CheckHeader()
{
    SStreamState& state = *m_pState;
    z_stream& stream = state.m_zsStream;
    unsigned int length = stream.avail_in;
    if (length < 2)
    {
        // A single left-over byte is moved to the front of the buffer, so that the next read can
        // be placed right behind it.
        if (length == 1)
            state.m_pbBuffer[0] = stream.next_in[0];
        // A reader may give fewer bytes than asked: read until two bytes are there.
        while (length < 2)
        {
            int count = m_pReader->Read(state.m_pbBuffer + length, static_cast<int>(kBufferSize - length));
            if (count <= 0)
            {
                if (length == 0)
                    state.m_iResult = Z_ERRNO; // nothing more at all
                break;
            }
            length += static_cast<unsigned int>(count);
        }
        stream.next_in = state.m_pbBuffer;
        stream.avail_in = length;
        if (stream.avail_in < 2)
        {
            // One lone byte cannot be a gzip header and is passed through as plain data; with no
            // byte at all there is nothing to pass.
            state.m_bTransparent = stream.avail_in != 0;
            return;
        }
    }
    // The two bytes are only looked at here and consumed further down, so plain input keeps them.
    // m_iResult is left alone too, which Read depends on after the last member.
    if (stream.next_in[0] != 0x1F || stream.next_in[1] != 0x8B)
    {
        state.m_bTransparent = true;
        return;
    }
    stream.next_in += 2;
    stream.avail_in -= 2;

    int method = GetByte();
    int flags = GetByte();
    if (method != Z_DEFLATED || flags < 0 || (flags & kFlagsReserved) != 0)
    {
        state.m_iResult = Z_DATA_ERROR;
        return;
    }
    for (int i = 0; i < 6; ++i)
        GetByte(); // time, extra flags, operating system
    if ((flags & kFlagExtra) != 0)
    {
        int low = GetByte();
        int high = GetByte();
        // The length is stored low byte first: 5 then 1 means 5 + 256 = 261 bytes to skip. A
        // cut-off length counts as 0.
        unsigned int extra = low >= 0 && high >= 0 ? static_cast<unsigned int>(low | (high << 8)) : 0;
        while (extra-- > 0 && GetByte() >= 0)
        {
        }
    }
    if ((flags & kFlagName) != 0)
    {
        int byte;
        // The name ends at a zero byte; the test for > 0 also stops at the end of input, where
        // GetByte gives -1.
        while ((byte = GetByte()) > 0)
        {
        }
    }
    if ((flags & kFlagComment) != 0)
    {
        int byte;
        while ((byte = GetByte()) > 0)
        {
        }
    }
    if ((flags & kFlagHeaderCrc) != 0)
    {
        GetByte();
        GetByte();
    }
    // m_bEnd is set only when a byte was asked for and missing, so a header that exactly uses up
    // the input is still accepted.
    state.m_iResult = state.m_bEnd ? Z_DATA_ERROR : Z_OK;
}

// Returns the bytes delivered, possibly fewer than asked; -2 when not open for reading, and -1
// when the stream has failed and nothing could be delivered. An error met after some bytes were
// produced is held back until the next call.
int CGZFile::Read(void* buffer, int size)
{
    CFunctionSwitch fs("GZF::Read");
    if (!IsReading())
        return -2;
    SStreamState& state = *m_pState;
    z_stream& stream = state.m_zsStream;
    if (state.m_iResult == Z_STREAM_END)
        return 0;
    if (IsFailed(state.m_iResult))
        return -1;
    if (size <= 0 || buffer == nullptr)
        return 0;

    // Marks the first output byte not yet included in the CRC.
    unsigned char* start = static_cast<unsigned char*>(buffer);
    stream.next_out = start;
    stream.avail_out = static_cast<uInt>(size);

    while (stream.avail_out != 0)
    {
        if (state.m_bTransparent)
        {
            uInt roomBefore = stream.avail_out;
            // Bytes that the header check left in the buffer come first; the rest is read straight
            // into the caller's memory. With 2 bytes buffered and 100 asked for, 2 are copied and
            // up to 98 read.
            unsigned int count = stream.avail_in < stream.avail_out ? stream.avail_in : stream.avail_out;
            if (count > 0)
            {
                memcpy(stream.next_out, stream.next_in, count);
                stream.next_out += count;
                stream.next_in += count;
                stream.avail_out -= count;
                stream.avail_in -= count;
            }
            int direct = 0;
            if (stream.avail_out > 0)
            {
                direct = m_pReader->Read(stream.next_out, static_cast<int>(stream.avail_out));
                if (direct > 0)
                    stream.avail_out -= static_cast<uInt>(direct);
                else
                    state.m_bEnd = true;
            }
            state.m_ullIn += roomBefore - stream.avail_out;
            state.m_ullOut += roomBefore - stream.avail_out;
            int delivered = size - static_cast<int>(stream.avail_out);
            // A read error is reported only when no buffered bytes were delivered; otherwise the
            // caller gets those.
            return delivered == 0 && direct < 0 ? -1 : delivered;
        }

        if (stream.avail_in == 0)
        {
            // At the end of the input inflate is still asked for the output it holds.
            int count = state.m_bEnd ? 0 : m_pReader->Read(state.m_pbBuffer, kBufferSize);
            if (count > 0)
            {
                stream.next_in = state.m_pbBuffer;
                stream.avail_in = static_cast<uInt>(count);
            }
            else
            {
                state.m_bEnd = true;
            }
        }
        uInt inBefore = stream.avail_in;
        uInt outBefore = stream.avail_out;
        state.m_iResult = inflate(&stream, Z_NO_FLUSH);
        state.m_ullIn += inBefore - stream.avail_in;
        state.m_ullOut += outBefore - stream.avail_out;
        if (state.m_iResult == Z_BUF_ERROR)
        {
            // No input left and nothing held: the input ended inside a member.
            state.m_iResult = Z_ERRNO;
            break;
        }

        if (state.m_iResult == Z_STREAM_END)
        {
            // End of a member: check its CRC, then look for a following member.
            state.m_ulCrc = crc32(state.m_ulCrc, start, static_cast<uInt>(stream.next_out - start));
            // If a member ends after 300 bytes of a 1000-byte request, those 300 complete its CRC
            // and the next member's CRC starts from byte 300.
            start = stream.next_out;
            unsigned long storedCrc = 0;
            unsigned long storedLength = 0;
            if (!GetLong(storedCrc) || storedCrc != state.m_ulCrc)
            {
                state.m_iResult = Z_DATA_ERROR;
            }
            else if (!GetLong(storedLength))
            {
                state.m_iResult = Z_DATA_ERROR;
            }
            else
            {
                // There are three ways on. Another valid header gives Z_OK and decoding continues;
                // a bad one stops with an error; bytes that are not gzip leave Z_STREAM_END in
                // place, so the loop ends and later reads return 0.
                CheckHeader();
                if (state.m_iResult == Z_OK)
                {
                    // Resets the decoder for the new member but keeps next_in and avail_in, which
                    // already point at its data.
                    inflateReset(&stream);
                    state.m_ulCrc = crc32(0L, Z_NULL, 0);
                }
            }
        }
        if (state.m_iResult != Z_OK || state.m_bEnd)
            break;
    }
    // Adds the output produced since the last member boundary, so the CRC stays right when a
    // member is read over several calls.
    state.m_ulCrc = crc32(state.m_ulCrc, start, static_cast<uInt>(stream.next_out - start));

    int delivered = size - static_cast<int>(stream.avail_out);
    if (delivered == 0 && IsFailed(state.m_iResult))
        return -1;
    return delivered;
}

// Returns the number of bytes taken, which is below size when the writer or deflate failed. Output
// collects in the buffer and reaches the writer only when that is full, or on Flush or Close.
int CGZFile::Write(const void* data, int size)
{
    CFunctionSwitch fs("GZF::Write");
    if (!IsWriting())
        return -2;
    SStreamState& state = *m_pState;
    z_stream& stream = state.m_zsStream;
    if (size <= 0 || data == nullptr || IsFailed(state.m_iResult))
        return 0;

    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = static_cast<uInt>(size);
    while (stream.avail_in != 0)
    {
        if (stream.avail_out == 0)
        {
            if (m_pWriter->Write(state.m_pbBuffer, kBufferSize) != static_cast<int>(kBufferSize))
            {
                state.m_iResult = Z_ERRNO;
                break;
            }
            stream.next_out = state.m_pbBuffer;
            stream.avail_out = kBufferSize;
        }
        state.m_iResult = deflate(&stream, Z_NO_FLUSH);
        if (state.m_iResult != Z_OK)
            break;
    }
    unsigned int consumed = static_cast<unsigned int>(size) - stream.avail_in;
    // Makes sure no later deflate call looks at the caller's memory, which may be gone by then.
    stream.avail_in = 0;
    // Only consumed bytes count, so CRC and length match what deflate was really given.
    state.m_ulCrc = crc32(state.m_ulCrc, static_cast<const Bytef*>(data), consumed);
    state.m_ullIn += consumed;
    return static_cast<int>(consumed);
}

// Writes out everything deflate holds for the flush mode; Z_OK when done.
int CGZFile::FlushStream(int flushMode)
{
    SStreamState& state = *m_pState;
    z_stream& stream = state.m_zsStream;
    if (IsFailed(state.m_iResult))
        return state.m_iResult;
    stream.avail_in = 0;
    bool done = false;
    // Each round empties the buffer, then lets deflate refill it. If 100 bytes are waiting and the
    // flush yields 20 more, the first round writes 100 and sets done, and the second writes the 20
    // and leaves.
    for (;;)
    {
        unsigned int pending = kBufferSize - stream.avail_out;
        if (pending != 0)
        {
            if (m_pWriter->Write(state.m_pbBuffer, static_cast<int>(pending)) != static_cast<int>(pending))
            {
                state.m_iResult = Z_ERRNO;
                return Z_ERRNO;
            }
            stream.next_out = state.m_pbBuffer;
            stream.avail_out = kBufferSize;
        }
        if (done)
            break;
        state.m_iResult = deflate(&stream, flushMode);
        // Nothing left to give counts as flushed.
        if (pending == 0 && state.m_iResult == Z_BUF_ERROR)
            state.m_iResult = Z_OK;
        // Room left in the buffer means deflate had no more to give; a full buffer may mean it is
        // holding output back, so another round is needed.
        done = stream.avail_out != 0 || state.m_iResult == Z_STREAM_END;
        if (state.m_iResult != Z_OK && state.m_iResult != Z_STREAM_END)
            break;
    }
    return state.m_iResult == Z_STREAM_END ? Z_OK : state.m_iResult;
}

bool CGZFile::Flush()
{
    CFunctionSwitch fs("GZF::Flush");
    if (!IsWriting())
        return false;
    // A sync flush brings all data written so far to a byte boundary, so a reader can decode them
    // while the stream stays open for more.
    if (FlushStream(Z_SYNC_FLUSH) != Z_OK)
        return false;
    return m_pWriter->Flush();
}

// Returns the position reached, or -1. A writer moves forward by writing zeros. A reader of gzip
// data moves forward by decoding and discarding, and backward by starting again from the first
// member, so a step back can cost as much as reading everything before it.
long long CGZFile::Seek(unsigned long long position)
{
    CFunctionSwitch fs("GZF::Seek");
    // The result is signed and negative means failure, so larger positions could not be returned.
    if (position > 0x7FFFFFFFFFFFFFFFull)
        return -1;
    if (IsWriting())
    {
        // Data already handed to deflate cannot be taken back, so a writer never moves backward.
        if (position < m_pState->m_ullIn)
            return -1;
        unsigned char* zeros = m_pState->Scratch();
        if (zeros == nullptr)
            return -1;
        while (m_pState->m_ullIn < position)
        {
            unsigned long long left = position - m_pState->m_ullIn;
            // Going from 0 to 40000 takes pieces of 16384, 16384 and 7232 bytes.
            int piece = static_cast<int>(left < kBufferSize ? left : kBufferSize);
            if (Write(zeros, piece) != piece)
                return -1;
        }
        return static_cast<long long>(m_pState->m_ullIn);
    }
    if (!IsReading())
        return -1;
    SStreamState& state = *m_pState;
    if (state.m_bTransparent)
    {
        // Plain input maps one to one onto the file, so the reader is moved directly and the
        // buffered bytes, which belong to the old place, are dropped.
        if (!m_pReader->SetPosition(state.m_ullStart + position))
            return -1;
        state.m_zsStream.next_in = state.m_pbBuffer;
        state.m_zsStream.avail_in = 0;
        state.m_bEnd = false;
        state.m_ullIn = state.m_ullOut = position;
        return static_cast<long long>(position);
    }
    if (position < state.m_ullOut && Rewind() < 0)
        return -1;
    unsigned char* scratch = state.Scratch();
    if (scratch == nullptr)
        return -1;
    while (state.m_ullOut < position)
    {
        unsigned long long left = position - state.m_ullOut;
        int piece = static_cast<int>(left < kBufferSize ? left : kBufferSize);
        // Reaching the end of the data before the position is a failure; the stream then stays
        // where the reading stopped.
        if (Read(scratch, piece) <= 0)
            return -1;
    }
    return static_cast<long long>(state.m_ullOut);
}

bool CGZFile::SetPosition(unsigned long long position)
{
    long long reached = Seek(position);
    return reached >= 0 && static_cast<unsigned long long>(reached) == position;
}

unsigned long long CGZFile::GetPosition()
{
    if (IsWriting())
        return m_pState->m_ullIn;
    if (IsReading())
        return m_pState->m_ullOut;
    return 0;
}

// Goes back to the first data byte, not to the header, which is why the results of the first
// header check are restored instead of being worked out again. Returns that offset in the file, or
// -1.
int CGZFile::Rewind()
{
    CFunctionSwitch fs("GZF::Rewind");
    if (!IsReading())
        return -1;
    SStreamState& state = *m_pState;
    // A stream whose first header was bad stays failed: its data are not deflate data.
    state.m_iResult = state.m_iHeaderResult;
    state.m_bEnd = false;
    state.m_zsStream.next_in = state.m_pbBuffer;
    state.m_zsStream.avail_in = 0;
    state.m_ulCrc = crc32(0L, Z_NULL, 0);
    state.m_ullIn = state.m_ullOut = 0;
    state.m_bTransparent = state.m_bStartsTransparent;
    inflateReset(&state.m_zsStream);
    if (!m_pReader->SetPosition(state.m_ullStart))
        return -1;
    return static_cast<int>(state.m_ullStart);
}

// False means that the last data or the trailer could not be written; a reader always closes with
// true. Everything is released in both cases, and a second call is harmless.
bool CGZFile::Close()
{
    CFunctionSwitch fs("GZF::Close");
    bool ok = true;
    if (m_pState != nullptr)
    {
        if (m_pState->m_cMode == 'w')
        {
            ok = FlushStream(Z_FINISH) == Z_OK;
            if (ok)
            {
                unsigned char trailer[8];
                unsigned long crc = m_pState->m_ulCrc;
                unsigned long long length = m_pState->m_ullIn;
                for (int i = 0; i < 4; ++i)
                {
                    // CRC and uncompressed length go out lowest byte first, the order GetLong
                    // reads. Only the low 32 bits of the length are kept, so 4294967301 bytes are
                    // recorded as 5.
                    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
                    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
                }
                for (int i = 0; i < 8 && ok; ++i)
                    ok = m_pWriter->Write(trailer + i, 1) == 1;
            }
            deflateEnd(&m_pState->m_zsStream);
        }
        else
        {
            inflateEnd(&m_pState->m_zsStream);
        }
        delete m_pState;
        m_pState = nullptr;
    }
    // Closes only the file opened by Open; a reader or writer passed in by the caller is merely
    // forgotten.
    m_faFile.Close();
    m_pReader = nullptr;
    m_pWriter = nullptr;
    return ok;
}

/*
 * Builds the whole-file and text operations of CFileAccess on its own Open, Read, Write,
 * SetPosition and GetSize. The static functions work on local file objects, so they leave no file
 * state behind for the caller. ToString joins most of the parts: it detects the encoding, moves to
 * the first byte of text, reads the rest in one call and decodes it to wide characters. Both Copy
 * forms move data through a small stack buffer instead of loading the whole file.
 */
#include "Runtime/FileAccess.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/StateReport.h"

#include <limits.h>
#include <wchar.h>

namespace
{
    const int kCopyPiece = 512;
    // Write() takes an int count: larger blocks go out in pieces.
    const unsigned int kMaxWritePiece = 0x40000000;

    bool IsHighSurrogate(unsigned int unit)
    {
        return unit >= 0xD800 && unit <= 0xDBFF;
    }

    bool IsLowSurrogate(unsigned int unit)
    {
        return unit >= 0xDC00 && unit <= 0xDFFF;
    }

    // 16-bit units in the given byte order; valid surrogate pairs become one character,
    // an odd last byte is dropped.
    void DecodeUTF16(const unsigned char* bytes, size_t length, bool bigEndian, std::wstring& text)
    {
        text.clear();
        size_t units = length / 2;
        text.reserve(units);
        for (size_t i = 0; i < units; ++i)
        {
            const unsigned char* p = bytes + 2 * i;
            unsigned int unit = bigEndian ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8);
            // The test of i + 1 keeps the look-ahead inside the buffer when the text ends in a
            // high surrogate.
            if (IsHighSurrogate(unit) && i + 1 < units)
            {
                const unsigned char* q = p + 2;
                unsigned int next = bigEndian ? (q[0] << 8) | q[1] : q[0] | (q[1] << 8);
                if (IsLowSurrogate(next))
                {
                    // Each surrogate carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600. The extra step of i then skips the low surrogate.
                    text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // An unpaired surrogate is kept as a character of its own value.
            text += static_cast<wchar_t>(unit);
        }
    }
}

namespace mu
{
    bool CopyFileByPath(const wchar_t* source, const wchar_t* target)
    {
        return CFileAccess::Copy(source, target);
    }
}

bool CFileAccess::WriteBlock(unsigned long long position, unsigned int length, const void* data)
{
    if (!SetPosition(position))
        return false;
    const char* bytes = static_cast<const char*>(data);
    // A length of 0x50000000 goes out as 0x40000000 and then 0x10000000 bytes. The body runs once
    // even for length 0, which makes one empty write. When a later piece fails, the earlier ones
    // stay in the file.
    do
    {
        unsigned int piece = length < kMaxWritePiece ? length : kMaxWritePiece;
        if (Write(bytes, static_cast<int>(piece)) != static_cast<int>(piece))
            return false;
        bytes += piece;
        length -= piece;
    } while (length > 0);
    return true;
}

bool CFileAccess::WriteUTF8Header()
{
    static const unsigned char s_bom[3] = {0xEF, 0xBB, 0xBF};
    return Write(s_bom, 3) == 3;
}

bool CFileAccess::DetectTextFileEncoding(ETextFileEncoding& encoding, int& headerLength)
{
    unsigned long long size = GetSize();
    // Asking for no more than the file holds lets the next test treat every short read as a
    // failure.
    int wanted = size < 3 ? static_cast<int>(size) : 3;
    unsigned char head[3] = {0, 0, 0};
    if (Read(head, wanted) < wanted)
        return false;
    if (size >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
    {
        encoding = TFE_UTF8;
        headerLength = 3;
        return true;
    }
    // The UTF-16 marks need two bytes, and so does the guess below, so an empty or one-byte file
    // has no detectable encoding.
    if (size < 2)
        return false;
    if (head[0] == 0xFF && head[1] == 0xFE)
    {
        encoding = TFE_UTF16LE;
        headerLength = 2;
        return true;
    }
    if (head[0] == 0xFE && head[1] == 0xFF)
    {
        encoding = TFE_UTF16BE;
        headerLength = 2;
        return true;
    }
    if (head[0] == 0 && head[1] == 0)
        return false;
    // Without a mark, the place of a zero byte decides, as Latin text in UTF-16 has a zero high
    // byte: 41 00 is little-endian, 00 41 big-endian, and two non-zero bytes are taken as UTF-8.
    if (head[0] != 0 && head[1] != 0)
        encoding = TFE_UTF8;
    else if (head[0] != 0)
        encoding = TFE_UTF16LE;
    else
        encoding = TFE_UTF16BE;
    headerLength = 0;
    return true;
}

unsigned int CFileAccess::Copy(IFileReader* reader)
{
    CFunctionSwitch fs("FA::Copy1");
    unsigned int total = 0;
    if (reader == nullptr)
        return 0;
    char buffer[kCopyPiece];
    for (;;)
    {
        int read = reader->Read(buffer, kCopyPiece);
        if (read < 1 || read > kCopyPiece)
            break;
        int written = Write(buffer, read);
        if (written <= 0)
            break;
        total += static_cast<unsigned int>(written);
        // A piece that is not full counts as the last, so the reader must fill the buffer until
        // its data ends: 1300 bytes arrive as 512, 512 and 276. A short write also stops the loop,
        // after its bytes were added to the total.
        if (read < kCopyPiece || written < read)
            break;
    }
    return total;
}

bool CFileAccess::Truncate(const wchar_t* path)
{
    CFileAccess file;
    // The open mode does the emptying; nothing is written.
    return file.Open(path, FM_CREATE_OVERWRITE, false);
}

bool CFileAccess::DetectTextFileEncoding(const wchar_t* path, ETextFileEncoding& encoding, int& headerLength)
{
    CFileAccess file;
    if (!file.Open(path, FM_READ_EXISTING, false))
        return false;
    return file.DetectTextFileEncoding(encoding, headerLength);
}

bool CFileAccess::Copy(const wchar_t* source, const wchar_t* target)
{
    CFunctionSwitch fs("FA::Copy2");
    {
        CFileAccess input;
        CFileAccess output;
        // The source is opened first, so that a missing source does not create or empty the
        // target.
        if (!input.Open(source, FM_READ_EXISTING, false) || !output.Open(target, FM_CREATE_OVERWRITE, false))
            return false;
        // The size is read once: bytes appended to the source later are not copied, and a source
        // that shrinks meanwhile makes the copy fail with a partly written target.
        unsigned long long remaining = input.GetSize();
        char buffer[kCopyPiece];
        while (remaining > 0)
        {
            int piece = remaining < static_cast<unsigned long long>(kCopyPiece) ? static_cast<int>(remaining)
                                                                                : kCopyPiece;
            if (input.Read(buffer, piece) != piece || output.Write(buffer, piece) != piece)
                return false;
            remaining -= static_cast<unsigned long long>(piece);
        }
    }
    // Both file objects are gone by now, so no later write through them can change the times set
    // here. A failure to read or set the times does not fail the copy.
    unsigned long long changeTime = 0;
    unsigned long long accessTime = 0;
    unsigned long long modificationTime = 0;
    if (mu::GetFileTimesByPath(source, changeTime, accessTime, modificationTime))
        mu::SetFileTimesByPath(target, changeTime, accessTime, modificationTime);
    return true;
}

int CFileAccess::ToBuffer(const wchar_t* path, CMemBlockPtr& block)
{
    CFunctionSwitch fs("FA::TB");
    CFileAccess file;
    if (!file.Open(path, FM_READ_EXISTING, false))
        return -1;
    unsigned long long size = file.GetSize();
    // One Read() with an int count and a block of unsigned size: larger files do not fit.
    if (size > static_cast<unsigned long long>(INT_MAX))
        return -1;
    // The block may stay larger than the file, so the caller must go by the returned count and not
    // by the block's size.
    block.ResizeIfNeeded(static_cast<unsigned int>(size));
    // No memory is an error only when there was something to read; an empty file gives 0.
    if (block.GetData() == nullptr)
        return size == 0 ? 0 : -1;
    return file.Read(block.GetData(), static_cast<int>(size));
}

bool CFileAccess::ToString(const wchar_t* path, std::wstring& text)
{
    CFunctionSwitch fs("FA::TS");
    CFileAccess file;
    if (!file.Open(path, FM_READ_EXISTING, false))
        return false;
    ETextFileEncoding encoding = TFE_UNDEFINED;
    int headerLength = 0;
    if (!file.DetectTextFileEncoding(encoding, headerLength))
    {
        std::string utf8;
        if (path != nullptr && *path != L'\0')
            mu::ConvertString(path, static_cast<int>(wcslen(path)), utf8);
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "No detection of text encoding for file: %s",
                        utf8.c_str());
        return false;
    }
    // Detection has already read up to three bytes. This goes back to the start, or to just after
    // the mark; otherwise the first characters would be lost.
    if (!file.SetPosition(static_cast<unsigned long long>(headerLength)))
        return false;
    unsigned long long size = file.GetSize();
    // The comparison keeps the unsigned subtraction from wrapping if the file has become shorter
    // than its mark.
    unsigned long long length = size > static_cast<unsigned long long>(headerLength) ? size - headerLength : 0;
    if (length > static_cast<unsigned long long>(INT_MAX))
        return false;
    CMemBlockPtr bytes(static_cast<unsigned int>(length));
    if (length > 0 && bytes.GetData() == nullptr)
        return false;
    int read = file.Read(bytes.GetData(), static_cast<int>(length));
    if (read < 0)
        return false;
    const unsigned char* data = bytes.GetData();
    switch (encoding)
    {
    case TFE_UTF16LE:
        // Decoding goes by the count really read, so a short read gives a shorter text and not
        // stray bytes from the block.
        DecodeUTF16(data, static_cast<size_t>(read), false, text);
        break;
    case TFE_UTF16BE:
        DecodeUTF16(data, static_cast<size_t>(read), true, text);
        break;
    default:
        // Cleared here because the conversion is skipped when nothing was read, and the caller's
        // old text would remain. The number of decoded characters is not checked: true means that
        // the bytes were read, not that every one of them decoded.
        text.clear();
        if (read > 0)
            mu::ConvertString(reinterpret_cast<const char*>(data), read, text);
        break;
    }
    return true;
}

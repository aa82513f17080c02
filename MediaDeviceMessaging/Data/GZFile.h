#pragma once

#include "Runtime/FileAccess.h"
#include "Runtime/FileInterfaces.h"

#include <string>

// A gzip stream (RFC 1952) over any byte reader or writer, or over a file it opens itself.
// Writing produces one member: a 10-byte header, raw deflate data at the default level
// and the CRC-32 and length trailer. Reading checks the header, inflates, checks each
// member's CRC, reads concatenated members as one stream and passes input that is not
// gzip through unchanged. One thread at a time.
class CGZFile : public IFileRW
{
public:
    // The values of CFileAccess::FileMode: 1 opens for reading, 2 and 3 for writing.
    enum FileMode
    {
        FM_UNDEFINED = 0,
        FM_READ_EXISTING = 1,
        FM_CREATE_OVERWRITE = 2,
        FM_RW_CREATE = 3,
        FM_RW = 4
    };

    CGZFile();
    virtual ~CGZFile();

    CGZFile(const CGZFile&) = delete;
    CGZFile& operator=(const CGZFile&) = delete;

    // Bytes delivered; -1 on a data or read error and after the last byte of the input
    // (callers read known lengths); -2 when not reading.
    int Read(void* buffer, int size) override;
    // True when Seek reached exactly the position.
    bool SetPosition(unsigned long long position) override;
    // Uncompressed bytes consumed (writing) or delivered (reading).
    unsigned long long GetPosition() override;
    // Bytes consumed; -2 when not writing. After a failed write of the compressed
    // data nothing more is taken.
    int Write(const void* data, int size) override;
    // Flushes the deflate stream to the writer and then the writer itself.
    bool Flush() override;

    // Opens the file with the mode and flag of CFileAccess::Open and reads or writes it.
    bool Open(const wchar_t* path, FileMode mode, bool flag);
    // The header is written or read here.
    bool SetWriter(IFileWriter* writer);
    bool SetReader(IFileReader* reader);

    // Position reached or -1. Writing compresses zero bytes up to a later position;
    // reading skips forward, rewinding first for an earlier position.
    long long Seek(unsigned long long position);
    // Reading only: back to the first member's data; returns its offset in the reader, or -1.
    int Rewind();
    // Always 0: a gzip stream does not announce its uncompressed size.
    unsigned long long GetSize() { return 0; }
    bool IsValid() const { return m_pReader != nullptr || m_pWriter != nullptr; }
    // Finishes a written stream with its trailer (the writer is not flushed), ends the
    // stream and closes an owned file. False when the end of a written stream could
    // not be written.
    bool Close();

private:
    struct SStreamState;

    bool IsWriting() const;
    bool IsReading() const;
    int FlushStream(int flushMode);
    void CheckHeader();
    int GetByte();
    bool GetLong(unsigned long& value);

    SStreamState* m_pState;
    CFileAccess m_faFile; // the file opened by path
    IFileReader* m_pReader;
    IFileWriter* m_pWriter;
    std::wstring m_wsPath;
};

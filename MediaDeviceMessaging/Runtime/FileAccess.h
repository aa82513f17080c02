#pragma once

#include "Runtime/FileInterfaces.h"

#include <string>

class CMemBlockPtr;

// One operating-system file with 64-bit positions. Failures are logged to the process
// text logger once per distinct error number (a success clears the remembered one) and
// reported through return values. The position is kept here, not asked of the system, so
// that a write costs one system call. One thread at a time.
class CFileAccess final : public IRandomPositionWriter, public IFileRW
{
public:
    enum FileMode
    {
        FM_UNDEFINED = 0,        // read only, must exist
        FM_READ_EXISTING = 1,    // read only, must exist
        FM_CREATE_OVERWRITE = 2, // read-write, created or truncated
        FM_RW_CREATE = 3,        // read-write, created when missing, contents kept
        FM_RW = 4                // read-write, must exist
    };

    enum ETextFileEncoding
    {
        TFE_UNDEFINED = 0,
        TFE_UTF8 = 1,
        TFE_UTF16LE = 2,
        TFE_UTF16BE = 3
    };

    CFileAccess();
    ~CFileAccess();

    CFileAccess(const CFileAccess&) = delete;
    CFileAccess& operator=(const CFileAccess&) = delete;

    // True only when the position was reached and every byte was written.
    bool WriteBlock(unsigned long long position, unsigned int length, const void* data) override;
    // Writes until every byte is written or an error occurs; returns the bytes written,
    // or -1 when an error came before any byte was written.
    int Write(const void* data, int size) override;
    int Read(void* buffer, int size) override;
    bool SetPosition(unsigned long long position) override;
    // Forces the data to the disk (fsync).
    bool Flush() override;
    unsigned long long GetPosition() override;

    // Closes any open file first. Created files get the bits 0600. The flag has no
    // meaning on this platform.
    bool Open(const wchar_t* path, FileMode mode, bool flag);
    // Open for a path that names a file someone else may have placed: a symbolic link as the
    // last section is not followed, and anything but a regular file (a FIFO, a device) is
    // refused without waiting on it.
    bool OpenRegular(const wchar_t* path, FileMode mode);
    // A whole regular file (as OpenRegular opens it) of at most maxSize bytes.
    static bool ReadRegularFile(const wchar_t* path, std::string& bytes, unsigned long long maxSize);
    void Close();
    bool IsValid() const { return m_iFile != -1; }

    unsigned long long GetSize();
    // The open file has no name left in the file system (it was deleted while open).
    bool IsUnlinked();
    // The path names the open file (false when it names another file or none, or no file is
    // open): the file was not deleted, moved or replaced under that name.
    bool IsNamedBy(const wchar_t* path);
    // Sets the file's length; a position beyond the new end is moved to it.
    // Pass an unsigned 64-bit value (a literal 0 is ambiguous with the path form).
    bool Truncate(unsigned long long length);
    bool WriteUTF8Header();
    char* GetLastErrorString(char* buffer, int size);
    wchar_t* GetLastErrorString(wchar_t* buffer, int size);

    // Detects the encoding of a file open at position 0 from its first bytes; the
    // position is left after the bytes read.
    bool DetectTextFileEncoding(ETextFileEncoding& encoding, int& headerLength);
    // Appends everything the reader yields at this file's position; returns the bytes written.
    unsigned int Copy(IFileReader* reader);

    // Creates the file or empties it.
    static bool Truncate(const wchar_t* path);
    static bool DetectTextFileEncoding(const wchar_t* path, ETextFileEncoding& encoding, int& headerLength);
    // Copies a whole file and its access and modification times.
    static bool Copy(const wchar_t* source, const wchar_t* target);
    // Reads a whole file into the block (grown, never shrunk); returns the bytes read or -1.
    static int ToBuffer(const wchar_t* path, CMemBlockPtr& block);
    // Reads a whole text file, decoded by its byte-order mark (UTF-8 without one).
    static bool ToString(const wchar_t* path, std::wstring& text);
    static bool SetStrFileContent(const char* path, const char* value);
    static bool GetStrFileContent(const char* path, std::string& value);

private:
    // Remembers the error and tells whether it is new for this object.
    bool SetError(int error);

    int m_iFile;
    int m_iLastError;
    // Where the next read or write goes; follows every call that moves the system's position.
    unsigned long long m_ullPosition;
};

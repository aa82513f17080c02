#pragma once

#include <string>
#include <vector>

class IFileReader;
class IFileWriter;
class ITextLogger;

// Writes tar archives member by member into any writer (a file, or a gzip stream for a
// compressed archive), walking folder trees itself and optionally deleting each source
// once it is archived, and finds one member by name in an archive read from any reader.
// Classic 512-byte headers with octal fields; sizes of 8 GiB and more in the GNU base-256
// form; names longer than 100 bytes in a GNU long-name entry before their header. Reading
// also takes long names from a pax extended header's path and from the ustar prefix field.
// One thread at a time.
class CTAR
{
public:
    CTAR();
    ~CTAR();

    CTAR(const CTAR&) = delete;
    CTAR& operator=(const CTAR&) = delete;

    bool OpenForWriting(IFileWriter* writer);
    bool OpenForReading(IFileReader* reader);
    // Forgets the reader. With a writer: writes the two end blocks and flushes the writer
    // (which its owner closes afterwards); false when either fails. False without a writer.
    bool Close();

    // Adds the file or folder baseFolder + name under the member name `name`. An empty
    // name with isDirectory adds the contents of baseFolder at the top level; an empty
    // name without it adds the file baseFolder under its last name. With deleteSources,
    // each file is deleted once its data are in the archive whole and the writer has
    // flushed them, and each folder once it is empty.
    bool AddFile(const std::wstring& baseFolder, const std::wstring& name, bool isDirectory, bool deleteSources);
    // The member name is relativeFolder + name, the source baseFolder + relativeFolder + name.
    bool AddFile(const std::wstring& baseFolder, const std::wstring& relativeFolder, const std::wstring& name,
                 bool isDirectory, bool deleteSources);
    // Type 0 for a file, 5 for a directory; the modification time in Unix seconds.
    bool WriteHeaderEntry(const std::string& name, long long size, int type, long long modificationTime);

    // Finds the member from the start of the reader; on success the reader stands at its
    // first data byte and size holds its size.
    bool SeekToFile(const char* name, unsigned long long& size);
    // Reads from the reader: at most the member's size after SeekToFile. -1 without a reader.
    int Read(void* buffer, int size);

private:
    IFileReader* m_pReader;
    IFileWriter* m_pWriter;

public:
    // Progress and failures go here when it is set; the process text logger at construction.
    ITextLogger* m_ptlLogger;

private:
    bool WriteZeros(unsigned long long count);
    bool ReadHeaderBlock();
    // The data of a header entry (at most a few MiB) from its position.
    bool ReadMemberData(unsigned long long position, unsigned long long size, std::vector<char>& data);
    bool AddFileData(const std::wstring& sourcePath, const std::string& memberName, unsigned long long modificationTime,
                     bool deleteSources);

    unsigned char m_abHeader[512];
};

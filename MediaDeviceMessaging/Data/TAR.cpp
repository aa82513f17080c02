/*
 * Writes TAR archives to a caller's writer and finds members in archives behind a caller's reader.
 * When writing, AddFile walks folders recursively, WriteHeaderEntry emits each member's header,
 * AddFileData copies and pads file contents, and Close ends the archive. When reading, SeekToFile
 * walks the headers from the start and leaves the reader at the member's data for Read. One block
 * buffer, m_abHeader, serves as header, copy buffer and source of zeros, so its contents last only
 * until the next of these steps. Reader and writer are borrowed and must outlive their use here.
 */
#include "Data/TAR.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/StateReport.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace
{
    const int kBlockSize = 512;
    const size_t kNameLength = 100;
    // Eleven octal digits hold 33 bits, so 8589934591 is the last size written in octal; one byte
    // more switches BuildHeader to the base-256 form.
    const unsigned long long kLargestOctalSize = (1ull << 33) - 1; // 11 octal digits
    const unsigned long long kLargestOctalTime = (1ull << 33) - 1;
    // A GNU long-name entry longer than this is not taken as a name when reading.
    const unsigned long long kLongestReadName = 65536;
    // A pax extended header longer than this is skipped unread.
    const unsigned long long kLongestPaxHeader = 1 << 20;
    const char kLongNameEntry[] = "././@LongLink";

    // Byte offsets of the fields in a header block. A field's width follows from the next offset
    // where the fields adjoin: the size field runs from 124 up to the time at 136, which is 12
    // bytes.
    const int kOffsetMode = 100;
    const int kOffsetOwner = 108;
    const int kOffsetGroup = 116;
    const int kOffsetSize = 124;
    const int kOffsetTime = 136;
    const int kOffsetChecksum = 148;
    const int kOffsetType = 156;
    const int kOffsetMagic = 257;
    const int kOffsetPrefix = 345;
    const size_t kPrefixLength = 155;

    unsigned long long RoundUpToBlock(unsigned long long size)
    {
        // Gives 0 for 0, 512 for 1 to 512, and 1024 for 513.
        return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    }

    // Builds one header block; every byte not set is 0.
    void BuildHeader(unsigned char* header, const std::string& name, unsigned long long size, char type,
                     unsigned long long modificationTime, unsigned int mode, bool gnuMagic)
    {
        memset(header, 0, kBlockSize);
        // A name of exactly 100 bytes fills the field with no NUL behind it, so a reader has to
        // bound its scan as HeaderName does.
        memcpy(header, name.data(), name.size() < kNameLength ? name.size() : kNameLength);
        char* text = reinterpret_cast<char*>(header);
        snprintf(text + kOffsetMode, 8, "%07o", mode);
        snprintf(text + kOffsetOwner, 8, "%07o", 0u);
        snprintf(text + kOffsetGroup, 8, "%07o", 0u);
        if (size <= kLargestOctalSize)
        {
            // Eleven digits and the NUL fill the 12 bytes: a size of 1000 becomes 00000001750.
            snprintf(text + kOffsetSize, 12, "%011llo", size);
        }
        else
        {
            // GNU base-256: a marker byte, then the size as a big-endian number.
            header[kOffsetSize] = 0x80;
            // The number takes the last 8 of the 12 bytes; the three after the marker stay 0 from
            // the memset. For 8589934592, which is 2 to the 33rd, the eight bytes are 00 00 00 02
            // 00 00 00 00.
            for (int i = 0; i < 8; ++i)
                header[kOffsetSize + 4 + i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
        }
        // A larger time would need a twelfth digit, and snprintf would cut off the lowest one.
        if (modificationTime > kLargestOctalTime)
            modificationTime = kLargestOctalTime;
        snprintf(text + kOffsetTime, 12, "%011llo", modificationTime);
        header[kOffsetType] = static_cast<unsigned char>(type);
        if (gnuMagic)
            memcpy(header + kOffsetMagic, "ustar  ", 8); // with its NUL

        // The sum of the bytes taken as unsigned, with the checksum field as eight spaces.
        memset(header + kOffsetChecksum, ' ', 8);
        // The sum is at most 512 x 255 = 130560, octal 377000, so six digits are enough. It must
        // be taken after all other fields are set.
        unsigned int sum = 0;
        for (int i = 0; i < kBlockSize; ++i)
            sum += header[i];
        snprintf(text + kOffsetChecksum, 7, "%06o", sum);
        header[kOffsetChecksum + 7] = ' ';
    }

    unsigned long long ParseSize(const unsigned char* header)
    {
        const unsigned char* field = header + kOffsetSize;
        unsigned long long size = 0;
        if ((field[0] & 0x80) != 0)
        {
            // Reads the same eight low bytes that BuildHeader fills in its base-256 form.
            for (int i = 4; i < 12; ++i)
                size = (size << 8) | field[i];
            return size;
        }
        int i = 0;
        while (i < 12 && field[i] == ' ')
            ++i;
        // Stops at the first byte that is no octal digit, usually the closing NUL or space. A
        // blank field yields 0, and even 12 digits make only 36 bits.
        for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i)
            size = (size << 3) | static_cast<unsigned long long>(field[i] - '0');
        return size;
    }

    // The "path" value of a pax extended header: records "<length> <key>=<value>\n" where
    // the length counts the whole record. False for a malformed record; path is then unset.
    bool FindPaxPath(const char* data, size_t size, std::string& path, bool& found)
    {
        found = false;
        size_t position = 0;
        while (position < size)
        {
            size_t at = position;
            size_t length = 0;
            // Once the length exceeds the size of the data the record is bad anyway, so stopping
            // there keeps the number from overflowing on a long run of digits.
            while (at < size && data[at] >= '0' && data[at] <= '9' && length <= size)
                length = length * 10 + static_cast<size_t>(data[at++] - '0');
            // A record needs digits, a space, a length that stays within the data and reaches past
            // the space, and a newline as its last byte. In "12 path=a/b" plus newline the length
            // 12 counts everything: 2 digits, the space, 5 for the key and equals sign, 3 for the
            // value and the newline.
            if (at == position || at >= size || data[at] != ' ' || length > size - position ||
                length <= at - position + 1 || data[position + length - 1] != '\n')
            {
                // Drops a path found in an earlier record, so the caller ignores a header that is
                // only partly well formed.
                found = false;
                return false;
            }
            const char* key = data + at + 1;
            const char* recordEnd = data + position + length - 1; // the newline
            const char* equals = static_cast<const char*>(memchr(key, '=', static_cast<size_t>(recordEnd - key)));
            if (equals == nullptr)
            {
                found = false;
                return false;
            }
            if (equals - key == 4 && memcmp(key, "path", 4) == 0)
            {
                // There is no early exit: when the key occurs more than once, the last value wins.
                path.assign(equals + 1, recordEnd);
                found = true;
            }
            position += length;
        }
        return true;
    }

    // The name field, behind the prefix field of a POSIX ustar header.
    std::string HeaderName(const unsigned char* header)
    {
        const char* text = reinterpret_cast<const char*>(header);
        std::string name(text, strnlen(text, kNameLength));
        // Comparing six bytes, NUL included, tells a POSIX header from a GNU one, which has a
        // space there and uses the prefix area for other data. A prefix of a/b and a name of c.txt
        // give a/b/c.txt.
        if (memcmp(header + kOffsetMagic, "ustar\0", 6) == 0 && header[kOffsetPrefix] != 0)
            name = std::string(text + kOffsetPrefix, strnlen(text + kOffsetPrefix, kPrefixLength)) + "/" + name;
        return name;
    }

    std::string Narrow(const std::wstring& text)
    {
        return mu::WideStringToNarrow(text);
    }
}

CTAR::CTAR() : m_pReader(nullptr), m_pWriter(nullptr), m_ptlLogger(g_ptlTextLogger)
{
    memset(m_abHeader, 0, sizeof(m_abHeader));
}

CTAR::~CTAR()
{
    // This can still write the end of the archive, so the writer must be alive here unless Close
    // was called before.
    Close();
}

bool CTAR::OpenForWriting(IFileWriter* writer)
{
    // Ends an archive still being written, with its closing blocks, before the new writer takes
    // over.
    Close();
    m_pWriter = writer;
    return true;
}

bool CTAR::OpenForReading(IFileReader* reader)
{
    Close();
    m_pReader = reader;
    return true;
}

bool CTAR::Close()
{
    CFunctionSwitch fs("TAR::Close");
    m_pReader = nullptr;
    if (m_pWriter == nullptr)
        return false;
    LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_STATUS, "Closing TAR file.");
    // Two blocks of zeros mark the end of a TAR archive. The flush is tried even if they fail, and
    // the writer is forgotten in either case, so a second Close writes nothing.
    bool ended = WriteZeros(2 * kBlockSize);
    bool flushed = m_pWriter->Flush();
    m_pWriter = nullptr;
    return ended && flushed;
}

bool CTAR::WriteZeros(unsigned long long count)
{
    // Overwrites the shared block, so a header or data piece in it must already be written. A
    // count of 0 writes nothing and succeeds, which is the case for data that end on a block
    // boundary.
    memset(m_abHeader, 0, sizeof(m_abHeader));
    while (count > 0)
    {
        int piece = count < static_cast<unsigned long long>(kBlockSize) ? static_cast<int>(count) : kBlockSize;
        if (m_pWriter->Write(m_abHeader, piece) != piece)
            return false;
        count -= static_cast<unsigned long long>(piece);
    }
    return true;
}

bool CTAR::WriteHeaderEntry(const std::string& name, long long size, int type, long long modificationTime)
{
    CFunctionSwitch fs("TAR::WHE");
    if (m_pWriter == nullptr)
        return false;
    LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_STATUS, "Adding %s %s size %lld to TAR file.",
                    type == 5 ? "directory" : "file", name.c_str(), size);
    bool written = true;
    if (name.size() > kNameLength)
    {
        // The whole name, with its NUL, as the data of a GNU long-name entry; the header
        // that follows keeps the first 100 bytes.
        if (name.size() >= static_cast<size_t>(INT_MAX))
        {
            written = false;
        }
        else
        {
            // A name of 150 bytes gives a length of 151 and 361 zeros of padding, so the long name
            // costs two blocks ahead of the member's own header.
            int length = static_cast<int>(name.size()) + 1;
            BuildHeader(m_abHeader, kLongNameEntry, static_cast<unsigned long long>(length), 'L', 0, 0644, true);
            written = m_pWriter->Write(m_abHeader, kBlockSize) == kBlockSize &&
                      m_pWriter->Write(name.c_str(), length) == length &&
                      WriteZeros(RoundUpToBlock(static_cast<unsigned long long>(length)) -
                                 static_cast<unsigned long long>(length));
        }
    }
    if (written)
    {
        // The type number becomes its digit character, 0 for a file and 5 for a directory;
        // anything outside 0 to 9 is written as a file. Negative sizes and times are stored as 0.
        BuildHeader(m_abHeader, name, size > 0 ? static_cast<unsigned long long>(size) : 0,
                    static_cast<char>('0' + (type >= 0 && type <= 9 ? type : 0)),
                    modificationTime > 0 ? static_cast<unsigned long long>(modificationTime) : 0, 0777, false);
        written = m_pWriter->Write(m_abHeader, kBlockSize) == kBlockSize;
    }
    if (!written)
        LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_ERROR, "Failed to write TAR header for %s.", name.c_str());
    return written;
}

bool CTAR::AddFile(const std::wstring& baseFolder, const std::wstring& name, bool isDirectory, bool deleteSources)
{
    if (m_pWriter == nullptr)
        return false;
    if (name.empty() && !isDirectory)
    {
        // A file given by its path: archived under its last name.
        std::wstring folder = baseFolder;
        std::wstring last;
        mu::RemoveLastFolderNameSection(folder, last);
        if (last.empty())
            return false;
        return AddFile(folder, std::wstring(), last, false, deleteSources);
    }
    // An empty name is allowed here only for a directory and stands for the contents of the base
    // folder itself.
    return AddFile(baseFolder, std::wstring(), name, isDirectory, deleteSources);
}

bool CTAR::AddFile(const std::wstring& baseFolder, const std::wstring& relativeFolder, const std::wstring& name,
                   bool isDirectory, bool deleteSources)
{
    CFunctionSwitch fs("TAR::AF2");
    if (m_pWriter == nullptr)
        return false;
    std::wstring base = baseFolder;
    mu::AddFolderSeparator(base);
    // The member is the path inside the archive, and relativeFolder is either empty or ends in a
    // slash. With base /data/ and the folder logs, the file x.txt is reached with relativeFolder
    // logs/ and becomes logs/x.txt, read from /data/logs/x.txt.
    std::wstring member = relativeFolder + name;
    std::wstring source = base + member;

    unsigned long long changeTime = 0;
    unsigned long long accessTime = 0;
    unsigned long long modificationTime = 0;
    if (!mu::GetFileTimesByPath(source.c_str(), changeTime, accessTime, modificationTime))
        return false;
    if (!isDirectory)
        return AddFileData(source, Narrow(member), modificationTime, deleteSources);

    // A named folder gets its own member; the contents of an unnamed one go to the top.
    if (!member.empty())
    {
        // The slash marks a directory member and makes the value usable as relativeFolder for the
        // children. The source path was built before and keeps its form without the slash.
        member += L'/';
        if (!WriteHeaderEntry(Narrow(member), 0, 5, static_cast<long long>(modificationTime)))
            return false;
    }
    std::wstring folder = base + member;

    std::vector<std::wstring> files;
    mu::FindFiles(folder.c_str(), L"*", files);
    // The results of the children are not looked at, so one that cannot be added does not stop its
    // siblings.
    for (const std::wstring& file : files)
        AddFile(base, member, file, false, deleteSources);
    std::vector<std::wstring> folders;
    mu::FindSubDirectories(folder.c_str(), folders);
    for (const std::wstring& subFolder : folders)
        AddFile(base, member, subFolder, true, deleteSources);

    // Comes last because the listings and copies above still need the folder.
    if (deleteSources)
    {
        std::string path = Narrow(source);
        LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_STATUS, "Removing directory: %s", path.c_str());
        mu::DeleteDirectory(source.c_str());
    }
    return true;
}

bool CTAR::AddFileData(const std::wstring& sourcePath, const std::string& memberName,
                       unsigned long long modificationTime, bool deleteSources)
{
    CFunctionSwitch fs("TAR::AFD");
    CFileAccess file;
    if (!file.Open(sourcePath.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    unsigned long long size = file.GetSize();
    // The size is fixed here and declared in the header before any data are copied; the rest of
    // the method has to produce exactly that many bytes plus padding.
    if (size > static_cast<unsigned long long>(LLONG_MAX) ||
        !WriteHeaderEntry(memberName, static_cast<long long>(size), 0, static_cast<long long>(modificationTime)))
        return false;

    // The data through the header buffer; a member always keeps its declared size.
    unsigned long long copied = 0;
    bool complete = true;
    while (copied < size)
    {
        unsigned long long left = size - copied;
        int piece = left < static_cast<unsigned long long>(kBlockSize) ? static_cast<int>(left) : kBlockSize;
        int read = file.Read(m_abHeader, piece);
        // After a short read the bytes that did arrive are still written below, and then the loop
        // ends; with nothing read it ends at once.
        if (read != piece)
        {
            LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_ERROR, "Failed to read %d bytes from %s: read %d bytes instead.",
                            piece, memberName.c_str(), read);
            complete = false;
            if (read <= 0)
                break;
        }
        int written = m_pWriter->Write(m_abHeader, read);
        if (written > 0)
            copied += static_cast<unsigned long long>(written);
        if (written != read)
        {
            LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_ERROR,
                            "Failed to write %d bytes from %s: wrote %d bytes instead.", read, memberName.c_str(),
                            written);
            complete = false;
            break;
        }
        if (!complete)
            break;
    }
    // Fills up whatever was not copied as well as the rest of the last block, so the next header
    // starts on a block boundary. A whole file of 1000 bytes gets 24 zeros; if copying stopped
    // after 512 bytes, it gets 512.
    bool padded = WriteZeros(RoundUpToBlock(size) - copied);

    bool archived = complete && padded;
    if (archived && deleteSources)
    {
        // A file that grew while it was copied is not in the archive whole.
        unsigned char probe;
        // At the end of the file this read returns 0. Any other result, an error included, keeps
        // the source.
        if (file.Read(&probe, 1) != 0)
        {
            std::string path = Narrow(sourcePath);
            LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_WARNING,
                            "File %s changed while being added to TAR file; it is kept.", path.c_str());
            archived = false;
        }
    }
    // Closed before the deletion below, which some platforms refuse for an open file.
    file.Close();
    if (archived && deleteSources)
    {
        // The source goes only once its member has left the writer's buffers.
        std::string path = Narrow(sourcePath);
        if (!m_pWriter->Flush())
        {
            LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_ERROR, "Failed to flush TAR file; %s is kept.", path.c_str());
        }
        else
        {
            LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_STATUS, "Deleting file: %s", path.c_str());
            mu::DeleteFilePath(sourcePath.c_str());
        }
    }
    return true;
}

bool CTAR::ReadHeaderBlock()
{
    int total = 0;
    while (total < kBlockSize)
    {
        // A reader may deliver fewer bytes than asked for, so the block is collected in pieces.
        // Data that end within a block count as failure, like the end of the input.
        int count = m_pReader->Read(m_abHeader + total, kBlockSize - total);
        if (count <= 0)
            return false;
        total += count;
    }
    return true;
}

bool CTAR::ReadMemberData(unsigned long long position, unsigned long long size, std::vector<char>& data)
{
    // The whole member is held in memory and its size is cast to int below, so callers check the
    // size against a limit first.
    data.assign(static_cast<size_t>(size), '\0');
    if (!m_pReader->SetPosition(position))
        return false;
    int total = 0;
    while (total < static_cast<int>(size))
    {
        int count = m_pReader->Read(data.data() + total, static_cast<int>(size) - total);
        if (count <= 0)
            return false;
        total += count;
    }
    return true;
}

bool CTAR::SeekToFile(const char* name, unsigned long long& size)
{
    CFunctionSwitch fs("TAR::STF");
    // Each search starts at the beginning, so members can be looked up in any order, at the cost
    // of walking all headers before the match.
    if (m_pReader == nullptr || name == nullptr || !m_pReader->SetPosition(0))
        return false;
    unsigned long long position = 0;
    // Names for the next member from the entries before it: a GNU long name and a pax path.
    std::string longName;
    bool hasLongName = false;
    std::string paxPath;
    bool hasPaxPath = false;
    std::vector<char> text;
    for (;;)
    {
        // A zero block is not taken as the end: it parses as a member of size 0 with an empty
        // name, and the walk goes on until a read fails.
        if (!ReadHeaderBlock())
            return false;
        unsigned long long memberSize = ParseSize(m_abHeader);
        // The two blocks subtracted leave room for the header and for rounding up the size, so
        // that the sum for the next position cannot wrap around.
        if (memberSize > ~0ull - position - 2 * kBlockSize)
            return false; // no member can lie there
        // A member at 0 with 1000 bytes of data puts the next header at 512 + 1024 = 1536.
        unsigned long long next = position + kBlockSize + RoundUpToBlock(memberSize);
        const unsigned char type = m_abHeader[kOffsetType];

        // An entry above the limit falls through to the last branch and is treated as an ordinary
        // member.
        if (type == 'L' && memberSize <= kLongestReadName)
        {
            // A GNU long-name entry: its data name the member that follows.
            if (!ReadMemberData(position + kBlockSize, memberSize, text))
                return false;
            // The added NUL ends the name even when the data carry none; if they do, the name
            // stops at the first.
            text.push_back('\0');
            longName.assign(text.data());
            hasLongName = true;
        }
        else if (type == 'x')
        {
            // A pax extended header: its path names the member that follows.
            if (memberSize <= kLongestPaxHeader)
            {
                if (!ReadMemberData(position + kBlockSize, memberSize, text))
                    return false;
                std::string path;
                bool found = false;
                if (!FindPaxPath(text.data(), text.size(), path, found))
                    LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_WARNING,
                                    "Malformed pax extended header at offset %llu of TAR file.", position);
                if (found)
                {
                    paxPath = path;
                    hasPaxPath = true;
                }
            }
            else
            {
                LogTextMessageF(m_ptlLogger, IBaseLogger::SEV_WARNING,
                                "Skipped pax extended header of %llu bytes at offset %llu of TAR file.", memberSize,
                                position);
            }
        }
        else if (type == 'g')
        {
            // A pax global header names no member.
        }
        else
        {
            // A pax path takes precedence over a GNU long name, and either replaces the name in
            // the header, which may be cut to 100 bytes.
            std::string memberName = hasPaxPath ? paxPath : hasLongName ? longName : HeaderName(m_abHeader);
            // Collected names belong to this one member. Without the reset they would also be
            // given to the next member that has no such entry.
            hasLongName = false;
            hasPaxPath = false;
            // The comparison is exact, so a directory added by AddFile is found only with its
            // trailing slash.
            if (memberName == name)
            {
                size = memberSize;
                return m_pReader->SetPosition(position + kBlockSize);
            }
        }
        // The position is set absolutely because the reader may stand after the header or after
        // data read by ReadMemberData.
        if (!m_pReader->SetPosition(next))
            return false;
        position = next;
    }
}

int CTAR::Read(void* buffer, int size)
{
    if (m_pReader == nullptr)
        return -1;
    // The end of the member is not checked here. The caller has to stop after the size reported by
    // SeekToFile, or it reads on into the padding and the next header.
    return m_pReader->Read(buffer, size);
}

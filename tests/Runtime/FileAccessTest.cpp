/*
 * Exercises CFileAccess and its static helpers on real files under Linux: open modes, position
 * keeping, error logging, text decoding, copying, and writes that are cut short. Tests run on a
 * fixture with its own scratch folder, act through a CFileAccess or a path, then compare return
 * values, the kept position and the bytes found on disk. Expectations about log records need a
 * CProcessKeepingLogger constructed before the failing call. Many tests are sequences in which a
 * step relies on the file and position left by the one before, so their steps cannot be reordered
 * freely. The last two tests change process-wide state, a signal handler and a resource limit, and
 * put it back afterwards.
 */
#include "Runtime/FileAccess.h"

#include "Runtime/FileSystem.h"
#include "Runtime/MemBlockPtr.h"

#include "FileTestSupport.h"
#include "Support/ProcessKeepingLogger.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using testsupport::CProcessKeepingLogger;
using filetest::CScratchFolder;

namespace
{
    // 2^32, the first offset that no longer fits in 32 bits: cut to its low half it becomes 0, so
    // offsets built on it expose any 32-bit step in the position handling.
    const unsigned long long kFourGiB = 0x100000000ull;

    // Googletest builds a new fixture object for each test, so file names such as "f" or "target"
    // can be reused between tests without one seeing the other's files.
    class FileAccessTest : public ::testing::Test
    {
    protected:
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against an
        // unusable folder.
        void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

        // Collects from the current position, not from the start, in pieces of up to 256 bytes.
        // Both 0 (end) and -1 (error) stop the loop, so a read error shows up only as missing
        // bytes in the caller's comparison.
        std::string ReadAll(CFileAccess& file)
        {
            std::string bytes;
            char buffer[256];
            int count;
            while ((count = file.Read(buffer, sizeof(buffer))) > 0)
                bytes.append(buffer, static_cast<size_t>(count));
            return bytes;
        }

        CScratchFolder m_folder;
    };

    // Yields its bytes in pieces of a fixed size, advancing as a stream does.
    class CChunkedReader : public IFileReader
    {
    public:
        // The bytes are copied, so the reader does not depend on the caller's string. The piece
        // size caps what one Read hands out, which lets a test provoke short reads in the middle
        // of the data.
        CChunkedReader(const std::string& bytes, int piece) : m_sBytes(bytes), m_iPiece(piece) {}
        int Read(void* buffer, int size) override
        {
            // The smallest of request, piece and remainder wins. With 1300 bytes, pieces of 512
            // and requests at least that large, the calls return 512, 512, 276 and then 0, the end
            // of the data.
            size_t count = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(m_iPiece),
                                             m_sBytes.size() - m_uiPosition});
            memcpy(buffer, m_sBytes.data() + m_uiPosition, count);
            m_uiPosition += count;
            return static_cast<int>(count);
        }
        bool SetPosition(unsigned long long position) override
        {
            m_uiPosition = static_cast<size_t>(position);
            return true;
        }
        unsigned long long GetPosition() override { return m_uiPosition; }

    private:
        std::string m_sBytes;
        int m_iPiece;
        size_t m_uiPosition = 0;
    };

    // An empty handler is not the same as SIG_IGN: an ignored signal is discarded and would leave
    // a blocked write waiting, while a handler that runs makes the system call return early.
    void IgnoreSignal(int)
    {
    }
}

// Walks one object through the modes on one path. The first three opens fail because the file does
// not exist yet, and since they fail with the same error number they leave a single record. Later
// opens are made on an object that is still open, so Open has to replace the file it holds.
TEST_F(FileAccessTest, OpenModes)
{
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::wstring path = m_folder.WPath("f");
    CFileAccess file;
    EXPECT_FALSE(file.IsValid());
    EXPECT_FALSE(file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false));
    EXPECT_FALSE(file.Open(path.c_str(), CFileAccess::FM_UNDEFINED, false));
    EXPECT_FALSE(file.Open(path.c_str(), CFileAccess::FM_RW, false));
    EXPECT_FALSE(file.IsValid());
    ASSERT_EQ(1u, logger.Records().size()); // one error number, one record
    EXPECT_EQ("Error opening file " + m_folder.Path("f") + ": (2) " + strerror(ENOENT), logger.Records()[0].m_sText);

    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_RW_CREATE, false));
    EXPECT_EQ(5, file.Write("hello", 5));
    struct stat st;
    ASSERT_EQ(0, stat(m_folder.Path("f").c_str(), &st));
    // A file created by Open is readable and writable by its owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_RW_CREATE, false)); // keeps the contents
    EXPECT_EQ(5u, file.GetSize());
    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_RW, false));
    // Opening with FM_RW neither truncates nor appends: the position starts at 0, so one byte
    // turns "hello" into "Jello".
    EXPECT_EQ(1, file.Write("J", 1));
    file.Close();
    EXPECT_EQ("Jello", m_folder.ReadFile("f"));

    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false));
    EXPECT_EQ("Jello", ReadAll(file));
    EXPECT_EQ(-1, file.Write("x", 1)); // read only
    // The number 9 is cast in to show how Open treats such a mode value: the existing file opens,
    // but writing to it fails just as in read-only mode.
    ASSERT_TRUE(file.Open(path.c_str(), static_cast<CFileAccess::FileMode>(9), false));
    EXPECT_EQ(-1, file.Write("x", 1));

    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    EXPECT_EQ(0u, file.GetSize());
    file.Close();
    EXPECT_FALSE(file.IsValid());
    // A second Close on an object that is already closed has to be harmless.
    file.Close();
}

// A file someone else may have placed is opened only as a regular file: not through a link
// (its target keeps its bytes), not a FIFO (refused at once, without waiting for a writer),
// not a folder; a missing file is created by the creating modes.
TEST_F(FileAccessTest, OpenRegularRefusesLinksAndSpecialFiles)
{
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    ASSERT_TRUE(m_folder.WriteFile("target", "target bytes"));
    ASSERT_TRUE(m_folder.WriteFile("plain", "plain bytes"));
    ASSERT_EQ(0, symlink(m_folder.Path("target").c_str(), m_folder.Path("link").c_str()));
    ASSERT_EQ(0, mkfifo(m_folder.Path("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(m_folder.Path("folder").c_str(), 0700));
    struct SCase
    {
        const char* m_pszName;
        CFileAccess::FileMode m_eMode;
        bool m_bOpened;
    } cases[] = {
        {"plain", CFileAccess::FM_READ_EXISTING, true},   {"plain", CFileAccess::FM_RW, true},
        {"link", CFileAccess::FM_READ_EXISTING, false},   {"link", CFileAccess::FM_CREATE_OVERWRITE, false},
        {"link", CFileAccess::FM_RW_CREATE, false},       {"fifo", CFileAccess::FM_READ_EXISTING, false},
        {"fifo", CFileAccess::FM_RW, false},              {"folder", CFileAccess::FM_READ_EXISTING, false},
        {"missing", CFileAccess::FM_READ_EXISTING, false}, {"created", CFileAccess::FM_CREATE_OVERWRITE, true},
    };
    // The order matters little here except that the files must exist beforehand. The FIFO has no
    // writer, so an open that waited for one would hang the test instead of failing it. The link
    // with FM_CREATE_OVERWRITE is the case that would empty the target if the link were followed.
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_pszName) + " " + std::to_string(c.m_eMode));
        CFileAccess file;
        EXPECT_EQ(c.m_bOpened, file.OpenRegular(m_folder.WPath(c.m_pszName).c_str(), c.m_eMode));
        EXPECT_EQ(c.m_bOpened, file.IsValid());
    }
    EXPECT_EQ("target bytes", m_folder.ReadFile("target"));
    // A regular file reads as any other.
    CFileAccess plain;
    ASSERT_TRUE(plain.OpenRegular(m_folder.WPath("plain").c_str(), CFileAccess::FM_READ_EXISTING));
    EXPECT_EQ("plain bytes", ReadAll(plain));
    std::string bytes;
    EXPECT_TRUE(CFileAccess::ReadRegularFile(m_folder.WPath("plain").c_str(), bytes, 100));
    EXPECT_EQ("plain bytes", bytes);
    // The last argument is an upper limit on the size: "plain bytes" has 11 bytes, so 100 admits
    // it and 5 makes the call fail rather than return the first 5 bytes.
    EXPECT_FALSE(CFileAccess::ReadRegularFile(m_folder.WPath("plain").c_str(), bytes, 5));
    EXPECT_FALSE(CFileAccess::ReadRegularFile(m_folder.WPath("link").c_str(), bytes, 100));
    EXPECT_FALSE(CFileAccess::ReadRegularFile(m_folder.WPath("fifo").c_str(), bytes, 100));
}

TEST_F(FileAccessTest, ReadWriteSeekAndSize)
{
    std::wstring path = m_folder.WPath("f");
    CFileAccess file;
    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    EXPECT_TRUE(file.WriteUTF8Header());
    EXPECT_EQ(10, file.Write("0123456789", 10));
    // The three bytes of the UTF-8 mark count like any others: 3 + 10 = 13. Offsets below
    // therefore include the mark, and offset 5 is the digit '2'.
    EXPECT_EQ(13u, file.GetPosition());
    EXPECT_EQ(13u, file.GetSize());
    EXPECT_TRUE(file.Flush());

    ASSERT_TRUE(file.SetPosition(5));
    char buffer[8] = {};
    EXPECT_EQ(4, file.Read(buffer, 4));
    EXPECT_EQ("2345", std::string(buffer, 4));
    EXPECT_EQ(9u, file.GetPosition());

    // Offset 3 is the first byte after the mark, so the block replaces "01" and the position ends
    // at 3 + 2 = 5, regardless of the 9 it had before.
    EXPECT_TRUE(file.WriteBlock(3, 2, "AB"));
    EXPECT_EQ(5u, file.GetPosition()); // left after the block
    EXPECT_TRUE(file.SetPosition(20));  // past the end is allowed
    EXPECT_EQ(0, file.Read(buffer, 4));
    // Neither seeking to 20 nor writing zero bytes there may lengthen the file; the final
    // comparison still finds 13 bytes.
    EXPECT_EQ(0, file.Write("", 0));
    file.Close();
    // The literal is split because a hex escape takes in every hex digit that follows, and 'A' and
    // 'B' would otherwise become part of \xBF.
    EXPECT_EQ("\xEF\xBB\xBF" "AB23456789", m_folder.ReadFile("f"));
}

// The position is kept by the object: it follows writes, reads (also short ones at the end),
// seeks, truncation and reopening, and a seek that fails leaves it where it was.
TEST_F(FileAccessTest, ThePositionFollowsEveryMove)
{
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.WPath("moves").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    char buffer[16];
    struct SStep
    {
        const char* m_szWhat;
        std::function<bool()> m_fnDo;
        unsigned long long m_ullPosition;
    };
    // The steps share one file and build on each other. After "write past the end" the file is
    // "abcdefgh", four zero bytes and "ij", 14 bytes long. Truncating to 10 pulls the position
    // back from 14 to 10; truncating to 11 lengthens the file by a zero byte but leaves the
    // position at 10. The block then replaces "bc" and ends at 1 + 2 = 3.
    const SStep steps[] = {
        {"write 6", [&] { return file.Write("abcdef", 6) == 6; }, 6},
        {"seek 2", [&] { return file.SetPosition(2); }, 2},
        {"read 3", [&] { return file.Read(buffer, 3) == 3; }, 5},
        {"short read at the end", [&] { return file.Read(buffer, 10) == 1; }, 6},
        {"read at the end", [&] { return file.Read(buffer, 10) == 0; }, 6},
        {"failed seek", [&] { return !file.SetPosition(~0ull); }, 6},
        {"write after the failed seek", [&] { return file.Write("gh", 2) == 2; }, 8},
        {"seek past the end", [&] { return file.SetPosition(12); }, 12},
        {"write past the end", [&] { return file.Write("ij", 2) == 2; }, 14},
        {"truncate below", [&] { return file.Truncate(10ull); }, 10},
        {"truncate above", [&] { return file.Truncate(11ull); }, 10},
        {"block", [&] { return file.WriteBlock(1, 2, "XY"); }, 3},
        {"reopen", [&] { return file.Open(m_folder.WPath("moves").c_str(), CFileAccess::FM_RW, false); }, 0},
        {"read after reopening", [&] { return file.Read(buffer, 4) == 4; }, 4},
    };
    for (const SStep& step : steps)
    {
        // EXPECT rather than ASSERT lets the remaining steps run, but they start from whatever
        // state the failed step left, so the first reported step is the one to look at.
        EXPECT_TRUE(step.m_fnDo()) << step.m_szWhat;
        EXPECT_EQ(step.m_ullPosition, file.GetPosition()) << step.m_szWhat;
    }
    // The explicit length of 11 keeps the three trailing zero bytes, which a plain literal
    // conversion would cut off at the first one.
    EXPECT_EQ(std::string("aXYdefgh\0\0\0", 11), m_folder.ReadFile("moves"));
    file.Close();
    EXPECT_EQ(0u, file.GetPosition());
}

TEST_F(FileAccessTest, PositionsBeyondFourGiB)
{
    std::wstring path = m_folder.WPath("sparse");
    CFileAccess file;
    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    // A sparse file: the length is set, nothing of it is written.
    ASSERT_TRUE(file.Truncate(kFourGiB + 1000ull));
    EXPECT_EQ(kFourGiB + 1000, file.GetSize());
    EXPECT_EQ(kFourGiB + 1000, mu::GetFileSizeByPath(path.c_str()));
    EXPECT_EQ(0u, file.GetPosition());

    // 2 GiB + 16 still fits in an unsigned 32-bit number but is negative in a signed one, so it
    // covers a different mistake from the offsets above 4 GiB.
    const unsigned long long kBeyond2GiB = 0x80000010ull;
    ASSERT_TRUE(file.SetPosition(kBeyond2GiB));
    EXPECT_EQ(kBeyond2GiB, file.GetPosition());

    const unsigned long long kBlock = kFourGiB + 100;
    ASSERT_TRUE(file.WriteBlock(kBlock, 5, "magic"));
    EXPECT_EQ(kBlock + 5, file.GetPosition());
    // Starts one byte early and reads one byte beyond the block. The zero on either side shows
    // that the five bytes landed at exactly this offset, as unwritten parts of a sparse file read
    // as zeros.
    ASSERT_TRUE(file.SetPosition(kBlock - 1));
    char buffer[8] = {};
    EXPECT_EQ(7, file.Read(buffer, 7));
    EXPECT_EQ(std::string("\0magic\0", 7), std::string(buffer, 7));
    // The low 32 bits alone would point at the start of the file.
    ASSERT_TRUE(file.SetPosition(100));
    EXPECT_EQ(5, file.Read(buffer, 5));
    EXPECT_EQ(std::string(5, '\0'), std::string(buffer, 5));

    EXPECT_TRUE(file.Flush());
    ASSERT_TRUE(file.SetPosition(kFourGiB + 900));
    ASSERT_TRUE(file.Truncate(kFourGiB + 950ull)); // above the position: it stays
    EXPECT_EQ(kFourGiB + 900, file.GetPosition());
    ASSERT_TRUE(file.Truncate(kFourGiB + 200ull)); // below: it moves to the new end
    EXPECT_EQ(kFourGiB + 200, file.GetPosition());
    EXPECT_EQ(kFourGiB + 200, file.GetSize());
    EXPECT_EQ(1, file.Write("!", 1));
    EXPECT_EQ(kFourGiB + 201, file.GetSize());
}

// An object remembers its last error number and logs only when a failure brings a different one.
// Any test that counts records therefore has to take into account which calls succeeded in
// between.
TEST_F(FileAccessTest, FailuresAreLoggedOncePerErrorNumber)
{
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CFileAccess file;
    // A folder opens read only, but reading it fails.
    ASSERT_TRUE(file.Open(m_folder.WPath().c_str(), CFileAccess::FM_READ_EXISTING, false));
    char buffer[4];
    EXPECT_EQ(-1, file.Read(buffer, 4));
    EXPECT_EQ(-1, file.Read(buffer, 4));
    EXPECT_EQ(1u, logger.Records().size());
    char text[128];
    EXPECT_STREQ(strerror(EISDIR), file.GetLastErrorString(text, sizeof(text)));
    wchar_t wideText[128];
    std::string narrow(strerror(EISDIR));
    // Widening character by character is enough because the message is plain ASCII.
    EXPECT_EQ(std::wstring(narrow.begin(), narrow.end()), file.GetLastErrorString(wideText, 128));
    char shortText[4];
    file.GetLastErrorString(shortText, sizeof(shortText));
    // A buffer of 4 holds three characters and the terminator; the message is cut, not refused.
    EXPECT_EQ(narrow.substr(0, 3), shortText);

    EXPECT_TRUE(file.SetPosition(0)); // a success clears the remembered error
    // The same EISDIR as before is logged again only because the successful seek came in between,
    // which gives the second record.
    EXPECT_EQ(-1, file.Read(buffer, 4));
    ASSERT_EQ(2u, logger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_ERROR, logger.Records()[1].m_eSeverity);
    EXPECT_EQ(std::string("Error reading from file: (21) ") + strerror(EISDIR), logger.Records()[1].m_sText);

    file.Close();
    // Using the closed object fails with a new error number, so Write adds the third record. Flush
    // then fails with that same number and stays silent, and the position and size queries return
    // 0 without a record.
    EXPECT_EQ(-1, file.Write("x", 1)); // closed: a bad descriptor
    EXPECT_FALSE(file.Flush());
    EXPECT_EQ(0u, file.GetPosition());
    EXPECT_EQ(0u, file.GetSize());
    ASSERT_EQ(3u, logger.Records().size());
    EXPECT_NE(std::string::npos, logger.Records()[2].m_sText.find("Error writing to file"));
}

// The threshold is SEV_ERROR, so the warning about an undetectable encoding must not reach the
// records. ToString still has to return false: the result does not depend on what is logged.
TEST_F(FileAccessTest, LoggerSeverityIsRespected)
{
    CProcessKeepingLogger logger(IBaseLogger::SEV_ERROR);
    ASSERT_TRUE(m_folder.WriteFile("zeros", std::string(2, '\0')));
    std::wstring text;
    EXPECT_FALSE(CFileAccess::ToString(m_folder.WPath("zeros").c_str(), text)); // a warning only
    EXPECT_TRUE(logger.Records().empty());
}

// A byte order mark decides first, and the header output gives its length in bytes. Without one,
// the first two bytes decide: a zero second byte means UTF-16LE, a zero first byte UTF-16BE,
// neither zero UTF-8. Two zeros, or fewer than two bytes, leave the encoding undetected. An
// incomplete UTF-8 mark, EF BB, is just two nonzero bytes and gives UTF-8 with header 0.
TEST_F(FileAccessTest, DetectTextFileEncoding)
{
    struct SCase
    {
        std::string m_sBytes;
        bool m_bDetected;
        CFileAccess::ETextFileEncoding m_eEncoding;
        int m_iHeader;
    };
    const SCase cases[] = {
        {"\xFF\xFE", true, CFileAccess::TFE_UTF16LE, 2},
        {"\xFE\xFF", true, CFileAccess::TFE_UTF16BE, 2},
        {"\xEF\xBB\xBF", true, CFileAccess::TFE_UTF8, 3},
        {"\xEF\xBB\xBFx", true, CFileAccess::TFE_UTF8, 3},
        {"\xEF\xBB", true, CFileAccess::TFE_UTF8, 0},
        {std::string("A\0", 2), true, CFileAccess::TFE_UTF16LE, 0},
        {std::string("\0A", 2), true, CFileAccess::TFE_UTF16BE, 0},
        {"ab", true, CFileAccess::TFE_UTF8, 0},
        {std::string("\0\0", 2), false, CFileAccess::TFE_UNDEFINED, 0},
        {"A", false, CFileAccess::TFE_UNDEFINED, 0},
        {"", false, CFileAccess::TFE_UNDEFINED, 0},
    };
    int index = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(index);
        std::string name = "enc" + std::to_string(index++);
        ASSERT_TRUE(m_folder.WriteFile(name, c.m_sBytes));
        CFileAccess::ETextFileEncoding encoding = CFileAccess::TFE_UNDEFINED;
        // Starting at -1 distinguishes a header of 0 that was really reported from an output that
        // was never set.
        int header = -1;
        bool detected = CFileAccess::DetectTextFileEncoding(m_folder.WPath(name).c_str(), encoding, header);
        EXPECT_EQ(c.m_bDetected, detected);
        if (detected)
        {
            EXPECT_EQ(c.m_eEncoding, encoding);
            EXPECT_EQ(c.m_iHeader, header);
        }
    }
    // Left without initial values on purpose of the check: for a missing file only the return
    // value is examined, and the outputs must not be relied on.
    CFileAccess::ETextFileEncoding encoding;
    int header;
    EXPECT_FALSE(CFileAccess::DetectTextFileEncoding(m_folder.WPath("missing").c_str(), encoding, header));
}

// Decodes whole files, with and without a mark, and expects the mark itself to be absent from the
// text. For the surrogate pair D83D DE00 the result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, a
// single element because wchar_t has 32 bits on Linux.
TEST_F(FileAccessTest, ToStringDecodesByByteOrderMark)
{
    struct SCase
    {
        std::string m_sBytes;
        std::wstring m_wsText;
    };
    const SCase cases[] = {
        {"\xEF\xBB\xBF" "h\xC3\xA9llo", L"h\u00E9llo"},
        {"plain \xE2\x82\xAC", L"plain \u20AC"},
        {std::string("\xFE\xFF\0h\0i\x20\xAC", 8), L"hi\u20AC"},
        {std::string("\xFE\xFF\0h\0", 5), L"h"}, // an odd last byte is dropped
        {std::string("\xFF\xFEh\0i\0", 6), L"hi"},
        {std::string("h\0i\0", 4), L"hi"},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), L"\U0001F600"}, // a surrogate pair is one character
        {std::string("\xFF\xFE\x3D\xD8x\0", 6), L"\xD83Dx"},          // a lone surrogate stays
        {"\xEF\xBB\xBF", L""},
    };
    int index = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(index);
        std::string name = "text" + std::to_string(index++);
        ASSERT_TRUE(m_folder.WriteFile(name, c.m_sBytes));
        // The old value must be replaced, not appended to; this matters most for the file that
        // holds only a mark, whose text is empty although the call succeeds.
        std::wstring text = L"old";
        EXPECT_TRUE(CFileAccess::ToString(m_folder.WPath(name).c_str(), text));
        EXPECT_EQ(c.m_wsText, text);
    }

    // Created only after the loop, so the single expected record can come only from the
    // undetectable file.
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    ASSERT_TRUE(m_folder.WriteFile("zeros", std::string(4, '\0')));
    std::wstring text = L"old";
    EXPECT_FALSE(CFileAccess::ToString(m_folder.WPath("zeros").c_str(), text));
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_WARNING, logger.Records()[0].m_eSeverity);
    EXPECT_EQ("No detection of text encoding for file: " + m_folder.Path("zeros"), logger.Records()[0].m_sText);
    EXPECT_FALSE(CFileAccess::ToString(m_folder.WPath("missing").c_str(), text));
}

// Runs the copy with 1500 bytes and then with none. As 7 is odd, i * 7 passes through all 256 byte
// values, zero included, so a copy that treated the data as text would be noticed.
TEST_F(FileAccessTest, CopyFileKeepsContentAndTimes)
{
    std::string content;
    for (int i = 0; i < 1500; ++i)
        content += static_cast<char>(i * 7);
    for (const std::string& bytes : {content, std::string()})
    {
        ASSERT_TRUE(m_folder.WriteFile("source", bytes));
        // The target exists and is longer than the empty source, so the second round succeeds only
        // if the old content is cut off.
        ASSERT_TRUE(m_folder.WriteFile("target", "previous content"));
        std::wstring source = m_folder.WPath("source");
        std::wstring target = m_folder.WPath("target");
        unsigned long long change = 0;
        // The access time is set older than the modification time. On a file system mounted with
        // relatime, that is the case in which a read updates the access time.
        ASSERT_TRUE(mu::SetFileTimesByPath(source.c_str(), change, 1000000000ull, 1100000000ull));

        ASSERT_TRUE(mu::CopyFileByPath(source.c_str(), target.c_str()));
        // Reading the source may have moved its access time: the target gets the source's
        // times as they stand after the copy.
        unsigned long long sourceAccess = 0;
        unsigned long long sourceModified = 0;
        ASSERT_TRUE(mu::GetFileTimesByPath(source.c_str(), change, sourceAccess, sourceModified));
        unsigned long long access = 0;
        unsigned long long modified = 0;
        ASSERT_TRUE(mu::GetFileTimesByPath(target.c_str(), change, access, modified));
        EXPECT_EQ(sourceAccess, access);
        EXPECT_EQ(1100000000ull, modified);
        EXPECT_EQ(bytes, m_folder.ReadFile("target"));
    }
    EXPECT_FALSE(CFileAccess::Copy(m_folder.WPath("missing").c_str(), m_folder.WPath("t2").c_str()));
    // Here the source exists; the copy fails because the target's folder does not.
    EXPECT_FALSE(CFileAccess::Copy(m_folder.WPath("source").c_str(), m_folder.WPath("no/t3").c_str()));
}

// Copy stops at the first read that returns less than it asked for. The piece size of 512 must
// therefore be no smaller than Copy's request, or the first read would already end it, while 100
// must be smaller so that one piece is copied and no more. Both copies continue from the current
// position, giving 4 + 1300 + 100 bytes.
TEST_F(FileAccessTest, CopyFromReaderAppendsAtThePosition)
{
    std::string content;
    for (int i = 0; i < 1300; ++i)
        content += static_cast<char>('a' + i % 26);
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.WPath("f").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_EQ(4, file.Write("head", 4));
    CChunkedReader reader(content, 512);
    EXPECT_EQ(1300u, file.Copy(&reader));
    // A reader that stops short of a full piece ends the copy.
    CChunkedReader shortReader(content, 100);
    EXPECT_EQ(100u, file.Copy(&shortReader));
    file.Close();
    EXPECT_EQ("head" + content + content.substr(0, 100), m_folder.ReadFile("f"));
}

// The return value is the number of bytes read, with 0 for an empty file and -1 for a failure.
// Callers must use it rather than the block's size, since a block that is already large enough
// keeps its size: 100 for 12 bytes of content.
TEST_F(FileAccessTest, ToBufferReadsIntoMemoryBlock)
{
    ASSERT_TRUE(m_folder.WriteFile("f", "file content"));
    CMemBlockPtr block;
    EXPECT_EQ(12, CFileAccess::ToBuffer(m_folder.WPath("f").c_str(), block));
    EXPECT_EQ(12u, block.GetSize());
    EXPECT_EQ("file content", std::string(reinterpret_cast<char*>(block.GetData()), 12));

    CMemBlockPtr large(100);
    EXPECT_EQ(12, CFileAccess::ToBuffer(m_folder.WPath("f").c_str(), large));
    EXPECT_EQ(100u, large.GetSize()); // not shrunk

    ASSERT_TRUE(m_folder.WriteFile("empty", ""));
    CMemBlockPtr none;
    EXPECT_EQ(0, CFileAccess::ToBuffer(m_folder.WPath("empty").c_str(), none));
    EXPECT_EQ(-1, CFileAccess::ToBuffer(m_folder.WPath("missing").c_str(), none));

    // A memory block stands in for a file on both sides of a copy.
    CMemBlockPtr output;
    IFileRW& stream = output;
    EXPECT_EQ(12, stream.Write(block.GetData(), 12));
    // Must be taken before the rewind below. Read on a block runs up to its capacity, 32 here, so
    // the position after writing is what tells how many bytes are real.
    int produced = static_cast<int>(stream.GetPosition());
    EXPECT_EQ(12, produced);
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.WPath("copy").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(stream.SetPosition(0));
    char buffer[64];
    EXPECT_EQ(32, stream.Read(buffer, sizeof(buffer))); // the capacity, not the bytes produced
    EXPECT_EQ(produced, file.Write(buffer, produced));
    file.Close();
    EXPECT_EQ("file content", m_folder.ReadFile("copy"));
}

// Truncating by path empties an existing file and creates a missing one, but does not create a
// missing folder. The string helpers take narrow paths and are tried with nothing, a few bytes,
// exactly 4096 and well over that.
TEST_F(FileAccessTest, TruncateByPathAndShortTextFiles)
{
    ASSERT_TRUE(m_folder.WriteFile("full", "something"));
    EXPECT_TRUE(CFileAccess::Truncate(m_folder.WPath("full").c_str()));
    EXPECT_EQ("", m_folder.ReadFile("full"));
    EXPECT_TRUE(CFileAccess::Truncate(m_folder.WPath("new").c_str()));
    EXPECT_TRUE(mu::FileExists(m_folder.WPath("new").c_str()));
    EXPECT_FALSE(CFileAccess::Truncate(m_folder.WPath("no/file").c_str()));

    for (size_t length : {0u, 5u, 4096u, 10000u})
    {
        SCOPED_TRACE(length);
        std::string value;
        // The letters run from 'A' to 'W', so there is no zero byte to end the C string early. The
        // period of 23 does not divide 4096, so a repeated or swapped 4096-byte piece would change
        // the text.
        for (size_t i = 0; i < length; ++i)
            value += static_cast<char>('A' + i % 23);
        EXPECT_TRUE(CFileAccess::SetStrFileContent(m_folder.Path("str").c_str(), value.c_str()));
        std::string read = "old";
        EXPECT_TRUE(CFileAccess::GetStrFileContent(m_folder.Path("str").c_str(), read));
        EXPECT_EQ(value, read);
    }
    struct stat st;
    ASSERT_EQ(0, stat(m_folder.Path("str").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    std::string untouched = "old";
    // A missing file is reported by the return value alone: the output keeps its old value and
    // nothing is logged. Failing to write, by contrast, leaves a record.
    EXPECT_FALSE(CFileAccess::GetStrFileContent(m_folder.Path("missing").c_str(), untouched));
    EXPECT_EQ("old", untouched);
    EXPECT_TRUE(logger.Records().empty());
    EXPECT_FALSE(CFileAccess::SetStrFileContent(m_folder.Path("no/file").c_str(), "x"));
    ASSERT_EQ(1u, logger.Records().size());
    EXPECT_NE(std::string::npos, logger.Records()[0].m_sText.find("open failure"));
}

// Label "threads": FileAccessTest.InterruptedWriteIsCompleted
// A write interrupted by a signal after part of the data went out returns a short
// count; the file object must go on until everything is written.
TEST_F(FileAccessTest, InterruptedWriteIsCompleted)
{
    std::string fifo = m_folder.Path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The read end is opened first and without blocking, since an ordinary open for reading would
    // wait for a writer. Keeping it open also spares the writer a SIGPIPE.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.WPath("fifo").c_str(), CFileAccess::FM_RW, false));

    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = IgnoreSignal;
    action.sa_flags = 0; // no restart: the write returns early
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    const int kSize = 1 << 20;
    // The data must exceed the pipe's capacity, or the write would complete at once and there
    // would be nothing to interrupt.
    ASSERT_LT(capacity, kSize);
    std::string data(kSize, '\0');
    // A period of 251 does not line up with power-of-two pipe or buffer sizes, so a lost or
    // repeated stretch shifts the pattern and shows in the comparison.
    for (int i = 0; i < kSize; ++i)
        data[i] = static_cast<char>(i % 251);
    std::atomic<int> result(0);
    std::atomic<bool> done(false);
    std::thread writer([&] {
        result = file.Write(data.data(), kSize);
        done = true;
    });

    // Wait until the pipe is full, the writer then sits in the kernel; interrupt it.
    int pending = 0;
    // Polls about once a millisecond, up to 30000 times, so a writer that never fills the pipe
    // fails the test instead of hanging it here.
    for (int i = 0; i < 30000 && pending < capacity; ++i)
    {
        ioctl(reader, FIONREAD, &pending);
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Not an ASSERT: returning while the thread is still joinable would make its destructor
    // terminate the whole process.
    EXPECT_GE(pending, capacity);
    // Sent to the writer thread in particular; a signal to the process could be handled by this
    // thread and leave the write undisturbed.
    pthread_kill(writer.native_handle(), SIGUSR1);

    std::string received;
    char buffer[65536];
    for (;;)
    {
        // The flag has to be sampled before the read. Sampled afterwards, the writer could add its
        // last bytes and finish between an empty read and the check, and those bytes would be
        // lost.
        bool writerDone = done;
        ssize_t count = read(reader, buffer, sizeof(buffer));
        if (count > 0)
        {
            received.append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (writerDone)
            break; // the writer has finished and everything it wrote has been read
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Join comes before the old handler returns, because the default action of SIGUSR1 would end
    // the process if the signal were still to be delivered.
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);
    close(reader);
    EXPECT_EQ(kSize, result.load());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
    EXPECT_TRUE(received == data);
}

// A write that stops short and then fails reports what was written, never success.
TEST_F(FileAccessTest, WriteStoppedByFileSizeLimit)
{
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    struct rlimit previousLimit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previousLimit));
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with EFBIG instead.
    void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);

    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.WPath("limited").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    struct rlimit limit = previousLimit;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    limit.rlim_cur = 1000;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    std::string data(1500, 'x');
    // The first 1000 bytes fit, and the attempt to write the other 500 fails, so the call returns
    // 1000 and logs one error.
    int written = file.Write(data.data(), 1500);
    unsigned long long afterShortWrite = file.GetPosition();
    bool block = file.WriteBlock(2000, 10, "0123456789");
    unsigned long long afterFailedBlock = file.GetPosition();
    // Results are kept in variables and checked only after this, because the limit applies to the
    // whole process and could also cut off test output that goes to a file.
    setrlimit(RLIMIT_FSIZE, &previousLimit);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(1000, written);
    EXPECT_FALSE(block);
    EXPECT_EQ(1000u, file.GetSize());
    // The position is where the bytes that did go in end, and where the block's seek went.
    EXPECT_EQ(1000u, afterShortWrite);
    EXPECT_EQ(2000u, afterFailedBlock);
    // The successful seek of WriteBlock clears the remembered error: each failure is reported.
    ASSERT_EQ(2u, logger.Records().size());
    for (const testsupport::SLogRecord& record : logger.Records())
        EXPECT_EQ(std::string("Error writing to file: (27) ") + strerror(EFBIG), record.m_sText);
}

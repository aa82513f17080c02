/*
 * Checks a connection whose two directions are reads from and writes to a file. The tests give it
 * either a borrowed file, which the fixture opens and keeps, or an owned one, which the connection
 * opens from a path and can open again. They cover its answers with no file, the report made to a
 * transport handler, the XOR key applied to received bytes, and the switch between the two kinds
 * of file. The last group puts a buffered line reader on top, so data goes from the file through
 * the connection and the reader's buffer into lines.
 */
#include "Network/FileConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Network/BufferedConnectionReader.h"
#include "Runtime/FileTestSupport.h"
#include "Support/ProcessKeepingLogger.h"
#include "Runtime/Sticky.h"

namespace
{

using testsupport::CProcessKeepingLogger;
using filetest::CScratchFolder;
using FileConnection = AutoDeleteSimpleObjectImpl<CFileConnection>;

// A file connection held for one test.
class CHeldConnection
{
public:
    // The object starts with no reference counted, so the holder takes one here and gives it back
    // in the destructor. A holder local to a test goes before the fixture's m_file, so a borrowed
    // file outlives the connection.
    CHeldConnection() : m_pConnection(new FileConnection()) { m_pConnection->AddRef(); }
    ~CHeldConnection() { m_pConnection->Release(); }

    FileConnection* operator->() const { return m_pConnection; }
    FileConnection* Get() const { return m_pConnection; }

private:
    FileConnection* m_pConnection;
};

// The arguments of one handler call. The data pointer is stored as passed, without the bytes, so a
// test can check that the sender's own buffer address comes back.
struct SDone
{
    const void* m_pData;
    int m_iLength;
    int m_iResult;
};

class CRecordingHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void* data, int length, int result) override
    {
        m_vCalls.push_back({data, length, result});
        return true;
    }

    std::vector<SDone> m_vCalls;
};

// Reads until Receive returns 0 at the end or a negative value on refusal. Both end the loop
// alike, so callers compare the returned bytes to tell a full read from a broken one.
std::string ReceiveAll(CFileConnection& connection, int chunk = 64)
{
    std::string bytes;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    int count;
    while ((count = connection.Receive(buffer.data(), chunk)) > 0)
        bytes.append(buffer.data(), static_cast<size_t>(count));
    return bytes;
}

class FileConnectionTest : public ::testing::Test
{
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

    // A file of the given bytes, opened for reading and writing.
    void OpenFile(const std::string& bytes)
    {
        // A failed ASSERT leaves this helper but not the test that called it. After success the
        // file position is 0, which the key tests rely on.
        ASSERT_TRUE(m_folder.WriteFile("data.bin", bytes));
        ASSERT_TRUE(m_file.Open(m_folder.WPath("data.bin").c_str(), CFileAccess::FM_RW, false));
    }

    // Members are destroyed in reverse order, so the file object goes before the folder that holds
    // its file.
    CScratchFolder m_folder;
    CFileAccess m_file;
};

// With no file set, transfers return -1 and the queue lengths are 0.
TEST_F(FileConnectionTest, DetachedConnectionRefusesEverything)
{
    CHeldConnection connection;
    CRecordingHandler handler;
    char buffer[4];
    EXPECT_EQ(-1, connection->Send("abcd", 4, &handler));
    // A refused Send makes no handler call, unlike a write that was tried and failed, which is
    // reported with result 1.
    EXPECT_TRUE(handler.m_vCalls.empty());
    EXPECT_EQ(-1, connection->Receive(buffer, 4));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, connection->Reconnect());
    EXPECT_EQ(IConnection::ERQS_ERROR, connection->GetReadQueueStatus());
    EXPECT_EQ(0, connection->GetAvailableReadQueueLength());
    EXPECT_EQ(0, connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(0, connection->GetMaxWriteQueueLength());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
    // Disconnecting with nothing attached must simply return.
    connection->Disconnect();
}

TEST_F(FileConnectionTest, BorrowedFileReadsToTheEnd)
{
    OpenFile("0123456789");
    ASSERT_TRUE(m_file.SetPosition(3));
    CHeldConnection connection;
    connection->SetFileAccessPtr(&m_file);
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, connection->GetConnectionStatus());
    // The length counts from the file's current position: 10 bytes less the 3 skipped leaves 7.
    EXPECT_EQ(7, connection->GetAvailableReadQueueLength());
    EXPECT_EQ(IConnection::ERQS_NOT_EMPTY, connection->GetReadQueueStatus());
    // With a file attached the write queue lengths are -1, where a connection without a file gives
    // 0.
    EXPECT_EQ(-1, connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(-1, connection->GetMaxWriteQueueLength());

    // Chunks of 4 make the reads return 4, then 3, then 0, so a short read is covered as well as
    // the end.
    EXPECT_EQ("3456789", ReceiveAll(*connection.Get(), 4));
    char buffer[4];
    EXPECT_EQ(0, connection->Receive(buffer, 4));
    EXPECT_EQ(0, connection->GetAvailableReadQueueLength());
    EXPECT_EQ(IConnection::ERQS_EMPTY, connection->GetReadQueueStatus());

    // A position past the end leaves nothing to read.
    ASSERT_TRUE(m_file.SetPosition(50));
    // Position 50 in a 10 byte file must give 0, not the difference of -40.
    EXPECT_EQ(0, connection->GetAvailableReadQueueLength());
    EXPECT_EQ(IConnection::ERQS_EMPTY, connection->GetReadQueueStatus());
}

TEST_F(FileConnectionTest, DisconnectLeavesABorrowedFileOpenForItsOwner)
{
    OpenFile("abc");
    CHeldConnection connection;
    connection->SetFileAccessPtr(&m_file);
    connection->Disconnect();
    EXPECT_TRUE(m_file.IsValid());
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    char buffer[4];
    EXPECT_EQ(-1, connection->Receive(buffer, 4));
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, connection->Reconnect());
    // The connection read nothing, so the owner still stands at offset 0 and gets all 3 bytes
    // although it asks for 4.
    EXPECT_EQ(3, m_file.Read(buffer, 4));
}

// Sending is synchronous: the handler has already been called when Send returns, and a null
// handler is accepted.
TEST_F(FileConnectionTest, SendWritesAndReportsAtOnce)
{
    OpenFile("");
    CHeldConnection connection;
    connection->SetFileAccessPtr(&m_file);
    CRecordingHandler handler;
    const char* data = "0123456789";
    EXPECT_EQ(10, connection->Send(data, 10, &handler));
    ASSERT_EQ(1u, handler.m_vCalls.size());
    EXPECT_EQ(data, handler.m_vCalls[0].m_pData);
    EXPECT_EQ(10, handler.m_vCalls[0].m_iLength);
    EXPECT_EQ(0, handler.m_vCalls[0].m_iResult);
    EXPECT_EQ(4, connection->Send("ABCD", 4, nullptr));
    // The file is read by name while m_file is still open, so the sent bytes must be visible
    // without a close.
    EXPECT_EQ("0123456789ABCD", m_folder.ReadFile("data.bin"));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
}

// The file is opened for reading, so the write itself fails. Send returns -1, yet the handler
// still hears of it, with the full requested length and result 1.
TEST_F(FileConnectionTest, FailedWriteIsReportedAsAFailure)
{
    ASSERT_TRUE(m_folder.WriteFile("data.bin", "abc"));
    ASSERT_TRUE(m_file.Open(m_folder.WPath("data.bin").c_str(), CFileAccess::FM_READ_EXISTING, false));
    // Set up before the Send so that the record logged for the failed write can be checked below.
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CHeldConnection connection;
    connection->SetFileAccessPtr(&m_file);
    CRecordingHandler handler;
    EXPECT_EQ(-1, connection->Send("xyz", 3, &handler));
    ASSERT_EQ(1u, handler.m_vCalls.size());
    EXPECT_EQ(3, handler.m_vCalls[0].m_iLength);
    EXPECT_EQ(1, handler.m_vCalls[0].m_iResult);
    EXPECT_FALSE(logger.Records().empty());
    EXPECT_EQ("abc", m_folder.ReadFile("data.bin"));
}

// The key byte is chosen by a running count that starts at the file's position and grows with
// bytes received and sent. Moving the file directly afterwards does not change that count.
TEST_F(FileConnectionTest, KeyIndexFollowsTheConnectionByteCount)
{
    unsigned char key[3] = {0x10, 0x20, 0x30};
    const std::string plain = "ABCDEFGH";
    std::string scrambled = plain;
    for (size_t i = 0; i < scrambled.size(); ++i)
        scrambled[i] = static_cast<char>(scrambled[i] ^ key[i % 3]);

    // Started at the file's beginning: the key index is the file offset, whatever the read sizes.
    {
        OpenFile(scrambled);
        CHeldConnection connection;
        connection->SetFileAccessPtr(&m_file);
        connection->SetEncryptionKey(key, 3);
        // Reads of 5 split the 8 bytes into 5 and 3. The second read must start with key byte 5
        // mod 3 = 2; restarting the key at each read would garble the tail.
        EXPECT_EQ(plain, ReceiveAll(*connection.Get(), 5));
        // The next block writes data.bin anew and opens m_file again, so the file is closed first.
        m_file.Close();
    }
    // Taken over at offset 4: the first byte read goes with key byte 1.
    {
        OpenFile(std::string(4, 'x') + "\x55");
        // The position is moved before the connection gets the file, so the count starts at 4.
        ASSERT_TRUE(m_file.SetPosition(4));
        CHeldConnection connection;
        connection->SetFileAccessPtr(&m_file);
        connection->SetEncryptionKey(key, 3);
        char byte = 0;
        EXPECT_EQ(1, connection->Receive(&byte, 1));
        EXPECT_EQ(static_cast<char>(0x55 ^ 0x20), byte);
        m_file.Close();
    }
    // Bytes sent count too: after 10 written, reading from the start uses key byte 10 mod 3.
    {
        OpenFile("");
        CHeldConnection connection;
        connection->SetFileAccessPtr(&m_file);
        connection->SetEncryptionKey(key, 3);
        EXPECT_EQ(10, connection->Send("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10, nullptr));
        // Rewinds the file behind the connection's back: its count stays at 10 while the file
        // offset returns to 0.
        ASSERT_TRUE(m_file.SetPosition(0));
        char bytes[2] = {};
        EXPECT_EQ(2, connection->Receive(bytes, 2));
        // The stored byte is still 0x01, so Send wrote it unscrambled; reading gives 0x01 ^ 0x20 =
        // 0x21. The next byte uses key byte 11 mod 3 = 2, giving 0x32.
        EXPECT_EQ(static_cast<char>(0x01 ^ 0x20), bytes[0]);
        EXPECT_EQ(static_cast<char>(0x02 ^ 0x30), bytes[1]);
        m_file.Close();
    }
    // No key, or a key of length 0: bytes pass unchanged.
    {
        OpenFile(plain);
        CHeldConnection connection;
        connection->SetFileAccessPtr(&m_file);
        connection->SetEncryptionKey(key, 0);
        EXPECT_EQ(plain, ReceiveAll(*connection.Get()));
    }
}

// An owned file is known by its path and mode, so the connection can open it again after closing
// it, which a borrowed one does not allow.
TEST_F(FileConnectionTest, OwnedFileClosesOnDisconnectAndReopensOnReconnect)
{
    ASSERT_TRUE(m_folder.WriteFile("owned.txt", "hello"));
    CHeldConnection connection;
    ASSERT_TRUE(connection->SetOwner(m_folder.WPath("owned.txt").c_str(), CFileAccess::FM_READ_EXISTING, false));
    EXPECT_EQ(IConnection::CS_CONNECTION_OPEN, connection->GetConnectionStatus());
    EXPECT_EQ("hello", ReceiveAll(*connection.Get()));

    connection->Disconnect();
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(0, connection->GetAvailableReadQueueLength());
    EXPECT_EQ(IConnection::RR_SUCCESS, connection->Reconnect());
    // Reopening starts at the beginning again, so the whole text comes back rather than an empty
    // rest.
    EXPECT_EQ("hello", ReceiveAll(*connection.Get()));

    connection->Disconnect();
    // With the file gone from disk, reopening in a mode that needs an existing file must fail and
    // leave the connection closed.
    ASSERT_EQ(0, remove(m_folder.Path("owned.txt").c_str()));
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    EXPECT_EQ(IConnection::RR_FAILURE, connection->Reconnect());
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
}

TEST_F(FileConnectionTest, OwnerAndBorrowedFilesReplaceEachOther)
{
    OpenFile("borrowed");
    ASSERT_TRUE(m_folder.WriteFile("owned.txt", "owned"));
    CHeldConnection connection;
    connection->SetFileAccessPtr(&m_file);
    // Taking a file of its own drops the borrowed one without closing it.
    ASSERT_TRUE(connection->SetOwner(m_folder.WPath("owned.txt").c_str(), CFileAccess::FM_READ_EXISTING, false));
    EXPECT_TRUE(m_file.IsValid());
    EXPECT_EQ("owned", ReceiveAll(*connection.Get()));
    // Borrowing again deletes the owned one; Reconnect is then not possible.
    connection->SetFileAccessPtr(&m_file);
    // Nothing was read through m_file before, so its position is still 0 and the full text
    // arrives.
    EXPECT_EQ("borrowed", ReceiveAll(*connection.Get()));
    EXPECT_EQ(IConnection::RR_NOT_POSSIBLE, connection->Reconnect());

    // A file that cannot be opened is still owned: Reconnect tries it again.
    CProcessKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    EXPECT_FALSE(connection->SetOwner(m_folder.WPath("missing.txt").c_str(), CFileAccess::FM_READ_EXISTING, false));
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    EXPECT_EQ(IConnection::RR_FAILURE, connection->Reconnect());
    // Creating the file after two failed opens shows that the path was kept and is tried afresh on
    // each Reconnect.
    ASSERT_TRUE(m_folder.WriteFile("missing.txt", "now"));
    EXPECT_EQ(IConnection::RR_SUCCESS, connection->Reconnect());
    EXPECT_EQ("now", ReceiveAll(*connection.Get()));
}

TEST_F(FileConnectionTest, OwnedFileCreatedForWriting)
{
    CHeldConnection connection;
    ASSERT_TRUE(connection->SetOwner(m_folder.WPath("new.txt").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    EXPECT_EQ(5, connection->Send("lines", 5, nullptr));
    // Disconnect comes before the check, so the contents are compared after the connection has let
    // go of its file.
    connection->Disconnect();
    EXPECT_EQ("lines", m_folder.ReadFile("new.txt"));
}

// ---- Reading a file through the buffered reader ----

struct SFileLine
{
    // Tells how the line ended: LF, CRLF or the end of the input.
    CBufferedConnectionReader::EReadLineResult m_eResult;
    std::string m_sLine;
};

// Collects lines until the input ends. Text that arrives together with the end of input is an
// unterminated last line and is kept; an empty one is dropped, so a file ending in a line break
// yields no extra line.
std::vector<SFileLine> ReadFileLines(IConnection* connection, unsigned int bufferSize)
{
    CBufferedConnectionReader reader(connection, bufferSize);
    std::vector<SFileLine> lines;
    for (;;)
    {
        std::string line;
        CBufferedConnectionReader::EReadLineResult result = reader.ReadLine(line, 0);
        if (result == CBufferedConnectionReader::ERLR_END_OF_INPUT && line.empty())
            break;
        lines.push_back({result, line});
        if (result == CBufferedConnectionReader::ERLR_END_OF_INPUT)
            break;
    }
    return lines;
}

TEST_F(FileConnectionTest, FileReadLineByLineThroughTheBufferedReader)
{
    // Many lines of varied lengths and ends, the last one unterminated.
    std::string contents;
    std::vector<std::string> expected;
    const char* ends[] = {"\r\n", "\n", "\r\n"};
    for (int i = 0; i < 400; ++i)
    {
        // The padding of 0 to 36 characters makes lines up to 44 long, so with a 16 byte buffer
        // many of them span several refills, while the largest buffer holds the whole file.
        std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '#');
        expected.push_back(line);
        contents += line + ends[i % 3];
    }
    contents += "last";
    expected.push_back("last");
    OpenFile(contents);

    for (unsigned int bufferSize : {16u, 512u, 131072u})
    {
        SCOPED_TRACE(bufferSize);
        // The three rounds share one open file, which the previous round left at its end.
        ASSERT_TRUE(m_file.SetPosition(0));
        CHeldConnection connection;
        connection->SetFileAccessPtr(&m_file);
        std::vector<SFileLine> lines = ReadFileLines(connection.Get(), bufferSize);
        ASSERT_EQ(expected.size(), lines.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(expected[i], lines[i].m_sLine) << i;
            // The last index must be tested first: it is 400, and 400 % 3 = 1 would otherwise
            // expect LF for the unterminated line.
            CBufferedConnectionReader::EReadLineResult end =
                i + 1 == expected.size() ? CBufferedConnectionReader::ERLR_END_OF_INPUT
                : i % 3 == 1              ? CBufferedConnectionReader::ERLR_LF
                                          : CBufferedConnectionReader::ERLR_CRLF;
            EXPECT_EQ(end, lines[i].m_eResult) << i;
        }
        // The borrowed file is still open, at its end.
        EXPECT_TRUE(m_file.IsValid());
        EXPECT_EQ(contents.size(), m_file.GetPosition());
    }
}

// Line ends are scrambled too, so the reader can find them only if the key is removed before it
// splits the lines.
TEST_F(FileConnectionTest, ScrambledFileReadsAsPlainLines)
{
    unsigned char key[5] = {0x5A, 0xA5, 0x0F, 0xF0, 0x33};
    std::string plain = "first\r\nsecond\nthird";
    std::string scrambled = plain;
    for (size_t i = 0; i < scrambled.size(); ++i)
        scrambled[i] = static_cast<char>(scrambled[i] ^ key[i % 5]);
    ASSERT_TRUE(m_folder.WriteFile("scrambled.bin", scrambled));

    CHeldConnection connection;
    ASSERT_TRUE(connection->SetOwner(m_folder.WPath("scrambled.bin").c_str(), CFileAccess::FM_READ_EXISTING, false));
    connection->SetEncryptionKey(key, 5);
    // An 8 byte buffer is smaller than the 19 byte text and no multiple of the 5 byte key, so a
    // refill at offset 8 has to continue with key byte 3.
    std::vector<SFileLine> lines = ReadFileLines(connection.Get(), 8);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("first", lines[0].m_sLine);
    EXPECT_EQ(CBufferedConnectionReader::ERLR_CRLF, lines[0].m_eResult);
    EXPECT_EQ("second", lines[1].m_sLine);
    EXPECT_EQ("third", lines[2].m_sLine);
}

TEST_F(FileConnectionTest, ReaderGivesUpItsReferenceAndMayCloseAnOwnedFile)
{
    ASSERT_TRUE(m_folder.WriteFile("owned.txt", "x\n"));
    // A plain pointer instead of the holder, because the test checks what the final Release
    // returns.
    auto* connection = new FileConnection();
    connection->AddRef();
    ASSERT_TRUE(connection->SetOwner(m_folder.WPath("owned.txt").c_str(), CFileAccess::FM_READ_EXISTING, false));
    {
        CBufferedConnectionReader reader(connection, 512);
        // Makes the reader disconnect the connection when it is destroyed at the end of this
        // block.
        reader.SetAutoDisconnect(true);
        std::string line;
        EXPECT_EQ(CBufferedConnectionReader::ERLR_LF, reader.ReadLine(line, 0));
        // The single line used up both the reader's buffer and the file.
        EXPECT_EQ(IConnection::ERQS_EMPTY, reader.GetReadQueueStatus());
    }
    EXPECT_EQ(IConnection::CS_CONNECTION_CLOSED, connection->GetConnectionStatus());
    // A count of 0 shows that the test's reference was the last one, so the reader had returned
    // its own.
    EXPECT_EQ(0, connection->Release());
}

} // namespace

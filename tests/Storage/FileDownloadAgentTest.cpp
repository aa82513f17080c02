// The received ranges of a download agent without a hub: which blocks are written, merged,
// refused or only acknowledged again, and when the transfer is done.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runtime/FileInterfaces.h"
#include "Storage/FileDownloadAgent.h"

namespace
{

class CRecordingWriter : public IRandomPositionWriter
{
public:
    bool WriteBlock(unsigned long long position, unsigned int length, const void*) override
    {
        m_vWrites.push_back({position, length});
        return true;
    }
    std::vector<std::pair<unsigned long long, unsigned int>> m_vWrites;
};

class FileDownloadAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pAgent = new AutoDeleteThreadObjectImpl<CFileDownloadAgent>();
        m_pAgent->AddRef();
        m_pAgent->Lock(0xFFFFFFFFUL);
        m_pAgent->SetDownloadRequestParams(EFTC_RECORDING, L"d", L"f.raw", 100);
        m_pAgent->SetWriter(&m_writer);
    }
    void TearDown() override
    {
        m_pAgent->Unlock();
        m_pAgent->Release();
    }
    bool Block(unsigned long long offset, int length)
    {
        return m_pAgent->HandleDownloadedBlock(offset, length, m_sData.data());
    }

    CFileDownloadAgent* m_pAgent = nullptr;
    CRecordingWriter m_writer;
    std::string m_sData = std::string(2000, 'x');
};

TEST_F(FileDownloadAgent, BlocksMergeIntoOneRangeAndDuplicatesAreOnlyAcknowledged)
{
    m_pAgent->SetDownloadSize(3000);
    ASSERT_TRUE(m_pAgent->StartDownload());
    EXPECT_TRUE(Block(100, 1000));
    EXPECT_TRUE(Block(2100, 1000));
    EXPECT_EQ(4u, m_pAgent->GetReceivedRanges().size());
    // Inside a received range, and overlapping one: acknowledged, not written.
    EXPECT_TRUE(Block(100, 1000));
    EXPECT_TRUE(Block(600, 1000));
    EXPECT_EQ(2u, m_writer.m_vWrites.size());
    EXPECT_FALSE(m_pAgent->IsComplete());
    // The block that closes the gap merges both ranges: done.
    EXPECT_TRUE(Block(1100, 1000));
    EXPECT_EQ(2u, m_pAgent->GetReceivedRanges().size());
    EXPECT_TRUE(m_pAgent->IsComplete());
    EXPECT_EQ(3000ULL, m_pAgent->GetBytesReceived());
    // Written relative to the start offset.
    EXPECT_EQ(0ULL, m_writer.m_vWrites[0].first);
    EXPECT_EQ(1000ULL, m_writer.m_vWrites[2].first);
    EXPECT_EQ(5, m_pAgent->GetPendingAcks());
}

TEST_F(FileDownloadAgent, BlocksOutsideTheFileOrBeforeItsSizeAreRefused)
{
    ASSERT_TRUE(m_pAgent->StartDownload());
    // Size unknown: nothing is taken.
    EXPECT_FALSE(Block(100, 10));
    m_pAgent->SetDownloadSize(1500);
    struct SCase
    {
        unsigned long long m_ullOffset;
        int m_iLength;
    };
    const SCase refused[] = {{99, 10}, {1595, 10}, {100, 0}, {0xFFFFFFFFFFFFFFF0ULL, 100}, {1600, 1}};
    for (const SCase& c : refused)
        EXPECT_FALSE(Block(c.m_ullOffset, c.m_iLength)) << c.m_ullOffset;
    EXPECT_TRUE(m_writer.m_vWrites.empty());
    EXPECT_EQ(0, m_pAgent->GetPendingAcks());
    EXPECT_TRUE(Block(1590, 10));
    EXPECT_EQ(1u, m_writer.m_vWrites.size());
}

TEST_F(FileDownloadAgent, AtAHundredPendingAcknowledgementsBlocksAreStillWritten)
{
    m_pAgent->SetDownloadSize(200000);
    ASSERT_TRUE(m_pAgent->StartDownload());
    for (int i = 0; i < 120; ++i)
        EXPECT_TRUE(Block(100 + 1000ULL * static_cast<unsigned long long>(i), 1000));
    EXPECT_EQ(CFileDownloadAgent::MAX_PENDING_ACKS, m_pAgent->GetPendingAcks());
    EXPECT_EQ(120u, m_writer.m_vWrites.size());
}

TEST_F(FileDownloadAgent, ASizeOfZeroIsDoneAtOnceAndFileNotFoundAfterBytesIsAReadError)
{
    m_pAgent->SetDownloadSize(0);
    EXPECT_TRUE(m_pAgent->IsComplete());
    m_pAgent->SetEndReason(EFTER_FILE_NOT_FOUND);
    EXPECT_EQ(EFTER_FILE_NOT_FOUND, m_pAgent->GetEndReason());

    m_pAgent->SetDownloadSize(1000);
    ASSERT_TRUE(m_pAgent->StartDownload());
    EXPECT_TRUE(Block(100, 10));
    m_pAgent->SetEndReason(EFTER_FILE_NOT_FOUND);
    EXPECT_EQ(EFTER_FILE_READ_ERROR, m_pAgent->GetEndReason());
}

} // namespace

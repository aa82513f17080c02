// The signer of closed recordings: a writer's Close hands the file over and returns while the
// signer is still busy with another file; the ".sig" follows and signs the finished file's
// plain bytes (a scrambled file unscrambled with its key); a stopped signer signs at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "Recording/RawFileFormatWriter.h"
#include "Recording/RecordingSigner.h"
#include "Runtime/Sticky.h"
#include "WriterMediaSupport.h"

using namespace writertest;

namespace
{
const char PASS_PHRASE[] = "s1g2n3e4r5t6e7s8t9p0a1s2s3p4h5r";

typedef AutoDeleteThreadObjectImpl<CRawFileFormatWriter> TRaw;

class CSignerScope
{
public:
    CSignerScope() : m_pSigner(new AutoDeleteThreadObjectImpl<CRecordingSigner>()) { m_pSigner->AddRef(); }
    ~CSignerScope()
    {
        m_pSigner->Stop();
        m_pSigner->Release();
    }
    CRecordingSigner* m_pSigner;
};

// A raw file of the bytes, closed through a writer that hands it to the signer.
void Record(CRecordingSigner* signer, const std::wstring& base, const TBytes& bytes, const std::string& key)
{
    TWriterScope<TRaw> writer;
    ASSERT_TRUE(writer->Create(base, L".raw", L".mif"));
    writer->SetChannels(1, -1, 0);
    writer->EncryptFile(!key.empty(), std::wstring(key.begin(), key.end()));
    writer->SetSignFile(true);
    writer->SetSignaturePassPhrase(PASS_PHRASE);
    writer->SetSigner(signer);
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    for (size_t o = 0; o < bytes.size(); o += 1000)
        ASSERT_EQ(1000, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 1000 + o, TBytes(bytes.begin() + static_cast<long>(o),
                                                                                  bytes.begin() + static_cast<long>(o + 1000))));
    writer->Close();
}
} // namespace

// Label "threads": RecordingSigner.*
TEST(RecordingSigner, AClosedFileIsSignedOnTheSignersThreadNotInClose)
{
    CTempDir dir;
    CSignerScope signer;
    // The signer is held up by a file that has no writer yet.
    const std::string fifo = dir.File("held");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    signer.m_pSigner->SignFile(dir.WFile("held"), dir.WFile("held.sig"), "", PASS_PHRASE);

    TBytes bytes(50000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    for (const std::string key : {"", "Key!"})
    {
        SCOPED_TRACE("key " + key);
        const std::string name = key.empty() ? "plain" : "scrambled";
        Record(signer.m_pSigner, dir.WFile(name), bytes, key);
        // Close returned with the signer still busy: no signature yet.
        EXPECT_FALSE(FileExists(dir.File(name + ".sig")));
    }

    // Free the signer: every file gets its signature, over the plain bytes.
    int held = open(fifo.c_str(), O_WRONLY);
    ASSERT_LE(0, held);
    close(held);
    signer.m_pSigner->WaitUntilIdle();
    EXPECT_TRUE(SignatureMatches(bytes, dir.File("plain.sig"), PASS_PHRASE));
    EXPECT_TRUE(SignatureMatches(bytes, dir.File("scrambled.sig"), PASS_PHRASE));
    EXPECT_NE(ReadFile(dir.File("plain.raw")), ReadFile(dir.File("scrambled.raw")));
    EXPECT_EQ(3u, signer.m_pSigner->GetSignedCount());

    // Stopped (the recorders' collection going): files closed later are signed in Close.
    signer.m_pSigner->Stop();
    Record(signer.m_pSigner, dir.WFile("late"), bytes, "");
    EXPECT_TRUE(SignatureMatches(bytes, dir.File("late.sig"), PASS_PHRASE));
}

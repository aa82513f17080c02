// The single-channel writers: raw payloads and PCM behind a back-patched WAVE header, with
// their index records, the 4 GiB bound of the data chunk and the signature of the finished
// file. sox's soxi and ffprobe read the WAV files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "Recording/DigitalSignature.h"
#include "Recording/RawFileFormatWriter.h"
#include "Recording/WAVFileFormatWriter.h"
#include "Runtime/BytePacking.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"
#include "WriterTestSupport.h"

using namespace writertest;

namespace
{
// Both sides of the signature tests use this one phrase: the writers sign with it, and Verifies
// derives the public key from it. A different phrase on either side would make every positive
// check fail.
const char PASS_PHRASE[] = "q7w2e9r4t6y1u8i3o5p0a2s4d6f8g1h";

// Holds one reference to a writer wrapped in AutoDeleteThreadObjectImpl. The destructor only
// releases that reference and does not call Close, which the never-closed test depends on. The
// pointer stays public because Put takes the plain T* to deduce its type.
template <class T>
class TScope
{
public:
    TScope() : m_pWriter(new AutoDeleteThreadObjectImpl<T>()) { m_pWriter->AddRef(); }
    ~TScope() { m_pWriter->Release(); }
    T* operator->() { return m_pWriter; }
    T* m_pWriter;
};

// Brings a WAV writer to the point where samples can be written. The audio attributes are in place
// before Prepare and WriteFileHeader run. The bytes argument is the size of one sample, so 2 means
// 16 bits. A failed ASSERT leaves only this helper, and the calling test carries on.
void StartWav(CWAVFileFormatWriter* writer, const std::wstring& base, int rate, int channels, int bytes)
{
    ASSERT_TRUE(writer->Create(base, L".wav", L".mif"));
    writer->SetChannels(3, 0, -1);
    writer->m_acaAudioAttributes.m_iSampleRate = rate;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = channels;
    writer->m_acaAudioAttributes.m_iChannelSampleSize = bytes;
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
}

// A 440 Hz tone of 16-bit mono samples.
TBytes Tone(int samples)
{
    TBytes pcm(static_cast<size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i)
    {
        // A square wave with a period of 20 samples, ten at 8000 and ten at -8000.
        int v = (i % 20 < 10) ? 8000 : -8000;
        // The low byte goes first, as WAVE PCM requires: 8000 is 0x1F40 and is stored as 40 1F,
        // -8000 is 0xE0C0 in two's complement and is stored as C0 E0.
        pcm[2 * i] = static_cast<unsigned char>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    }
    return pcm;
}

// Signs the whole buffer in one call and checks the given signature against it, so the result must
// not depend on the pieces in which the writer saw the data. A missing public key also gives
// false, so a negative check means something only beside a positive one with the same phrase.
bool Verifies(const TBytes& plain, const std::string& signature)
{
    std::string publicKey;
    if (!digisign::GetPublicKeyText(PASS_PHRASE, publicKey))
        return false;
    void* context = digisign::CreateSignatureContext();
    digisign::SignBuffer(context, plain.data(), static_cast<int>(plain.size()));
    return digisign::VerifySignature(context, publicKey, signature);
}

std::string Text(const TBytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
} // namespace

// The raw writer adds no header: the first packet lies at offset 0 although WriteFileHeader was
// called. Times in the index count from the first packet, so 5040000 becomes 40000.
TEST(RawFileFormatWriter, StoresPacketsAsReceivedBehindTheirIndexRecords)
{
    CTempDir dir;
    TScope<CRawFileFormatWriter> writer;
    ASSERT_TRUE(writer->Create(dir.WFile("raw"), L".h264", L".mif"));
    writer->SetChannels(1, -1, 0);
    ASSERT_TRUE(writer->WriteFileHeader());
    const TBytes packets[] = {{0, 0, 0, 1, 0x67, 1, 2}, {0, 0, 0, 1, 0x68, 3}, {0, 0, 0, 1, 0x65, 4, 5, 6, 7}};
    // Bits 1 and 2 mark the first and last fragment, so each packet here is complete. Bit 0x10
    // marks a parameter set and shows up as index flag 2, and bit 8 marks an IDR picture and shows
    // up as index flag 1.
    const unsigned flags[] = {0x13, 0x13, 0x0B};
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 5000000, packets[0], flags[0]);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 5000000, packets[1], flags[1]);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 5040000, packets[2], flags[2]);
    writer->Close();

    TBytes expected;
    for (const TBytes& p : packets)
        expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(expected, ReadFile(dir.File("raw.h264")));
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("raw.mif"));
    ASSERT_EQ(4u, index.size());
    // Each offset is the sum of the sizes before it: 7, 7 + 6 = 13, 13 + 9 = 22. The fourth record
    // is the one Close adds: it has size 0, channel 8, the end of the file as its offset and the
    // time of the last packet.
    const unsigned long long offsets[] = {0, 7, 13, 22};
    const unsigned long long times[] = {0, 0, 40000, 40000};
    const unsigned sizes[] = {7, 6, 9, 0};
    const unsigned indexFlags[] = {2, 2, 1, 0};
    for (size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(offsets[i], index[i].m_ullOffset);
        EXPECT_EQ(times[i], index[i].m_ullTime);
        EXPECT_EQ(sizes[i], index[i].m_uiSize);
        EXPECT_EQ(indexFlags[i], index[i].m_uiFlags);
        EXPECT_EQ(i < 3 ? 1 : 8, index[i].m_iChannel);
    }
}

// The first Write comes with no channel, timestamp or flags set, and is indexed under channel 0 at
// time 0. That fixes the base, so the later packet keeps its full 777000 instead of becoming 0 as
// a first packet would. The third record is the closing one.
TEST(RawFileFormatWriter, AWriteBeforeAnyChannelWasSetFixesTheFirstTimestampAtZero)
{
    CTempDir dir;
    TScope<CRawFileFormatWriter> writer;
    ASSERT_TRUE(writer->Create(dir.WFile("raw"), L".raw", L".mif"));
    TBytes data = {1, 2, 3};
    writer->Write(data.data(), 3);
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 777000, data);
    writer->Close();
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("raw.mif"));
    ASSERT_EQ(3u, index.size());
    EXPECT_EQ(0, index[0].m_iChannel);
    EXPECT_EQ(0u, index[0].m_ullTime);
    EXPECT_EQ(777000u, index[1].m_ullTime);
}

// Fifty packets of 3200 bytes hold 1600 samples each, which is 0.2 s at 8000 Hz and matches the
// timestamp step of 200000 microseconds. Together they make 160000 data bytes and 10 s of sound.
TEST(WAVFileFormatWriter, HeaderIsFilledAtCloseAndReadBySoxAndFfprobe)
{
    CTempDir dir;
    TScope<CWAVFileFormatWriter> writer;
    StartWav(writer.m_pWriter, dir.WFile("tone"), 8000, 1, 2);
    TBytes pcm = Tone(80000);
    for (int i = 0; i < 50; ++i)
        Put(writer.m_pWriter, SCT_AUDIO_STREAM, 1000000 + 200000ull * i,
            TBytes(pcm.begin() + i * 3200, pcm.begin() + (i + 1) * 3200));
    writer->Close();

    TBytes file = ReadFile(dir.File("tone.wav"));
    ASSERT_EQ(160044u, file.size());
    int channels = 0, bytes = 0, rate = 0;
    unsigned int dataSize = 0;
    ASSERT_TRUE(mu::GetWaveHeaderAttributes(file.data(), channels, bytes, rate, dataSize));
    EXPECT_EQ(160000u, dataSize);
    // The RIFF size leaves out its own first 8 bytes: 160044 - 8 = 160036. The byte rate at offset
    // 28 is 8000 * 1 * 2 = 16000, and the block size at offset 32 is one channel of 2 bytes.
    EXPECT_EQ(160036u, file[4] | (file[5] << 8) | (file[6] << 16) | (file[7] << 24));
    EXPECT_EQ(16000u, file[28] | (file[29] << 8) | (file[30] << 16) | (file[31] << 24));
    EXPECT_EQ(2, file[32]);
    EXPECT_EQ(1, channels);
    EXPECT_EQ(8000, rate);

    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("tone.mif"));
    ASSERT_EQ(51u, index.size());
    // Offsets in the index count from the start of the file, so the first packet lies behind the
    // 44 header bytes.
    EXPECT_EQ(44u, index[0].m_ullOffset);
    EXPECT_EQ(0u, index[0].m_ullTime);
    EXPECT_EQ(44u + 3200u * 49, index[49].m_ullOffset);
    EXPECT_EQ(200000u * 49, index[49].m_ullTime);
    EXPECT_EQ(8, index[50].m_iChannel);
    // The closing record of a WAV carries 44, the length of the header, and not the end of the
    // file as with the raw writer.
    EXPECT_EQ(44u, index[50].m_ullOffset);

    // The checks above need only the bytes of the file and its index; from here on external
    // programs must agree. 160000 bytes of 16-bit mono are 80000 samples, or 10 s.
    REQUIRE_TOOL("soxi", "sox");
    const std::string wav = tooltest::Quote(dir.File("tone.wav"));
    EXPECT_EQ("8000\n", Output("soxi -r " + wav));
    EXPECT_EQ("1\n", Output("soxi -c " + wav));
    EXPECT_EQ("16\n", Output("soxi -b " + wav));
    EXPECT_EQ("80000\n", Output("soxi -s " + wav));
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    int status = 0;
    std::string probe = Output("ffprobe -v error -count_frames -show_entries stream=codec_name,sample_rate,channels "
                               "-show_entries format=duration -of default=nw=1 " + wav, &status);
    EXPECT_EQ(0, status) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=pcm_s16le")) << probe;
    EXPECT_NE(std::string::npos, probe.find("duration=10.000000")) << probe;
    REQUIRE_TOOL("mediainfo", "mediainfo");
    EXPECT_EQ("PCM,8000,1\n", Output("mediainfo --Inform='Audio;%Format%,%SamplingRate%,%Channel(s)%' " + wav));
    REQUIRE_TOOL("gst-discoverer-1.0", "gstreamer1.0-plugins-base-apps");
    std::string discovered = Output("gst-discoverer-1.0 " + wav, &status);
    EXPECT_EQ(0, status) << discovered;
    EXPECT_NE(std::string::npos, discovered.find("Duration: 0:00:10.0")) << discovered;
}

// The inner block releases the writer without Close before the file is read. WriteFileHeader had
// put 44 zero bytes in place, and the 100 samples follow as 200 bytes, hence 244.
TEST(WAVFileFormatWriter, AFileNeverClosedKeepsItsZeroHeader)
{
    CTempDir dir;
    {
        TScope<CWAVFileFormatWriter> writer;
        StartWav(writer.m_pWriter, dir.WFile("cut"), 8000, 1, 2);
        Put(writer.m_pWriter, SCT_AUDIO_STREAM, 0, Tone(100));
    }
    TBytes file = ReadFile(dir.File("cut.wav"));
    ASSERT_EQ(244u, file.size());
    EXPECT_EQ(TBytes(44, 0), TBytes(file.begin(), file.begin() + 44));
    // No closing record either.
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("cut.mif"));
    ASSERT_EQ(1u, index.size());
    EXPECT_EQ(2, index[0].m_iChannel);
}

// Data may fill the chunk exactly to MAX_DATA_SIZE. One byte more is refused with 0 and finishes
// the file, header included, without a call to Close from the test.
TEST(WAVFileFormatWriter, ADataChunkThatWouldPassFourGibEndsTheFileInsteadOfWrapping)
{
    // The logger is declared before the scope that refers to it, and both before the writer, so
    // they are destroyed in the reverse order and the writer goes first.
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    TScope<CWAVFileFormatWriter> writer;
    StartWav(writer.m_pWriter, dir.WFile("big"), 8000, 1, 2);
    // A sparse file just short of the bound.
    ASSERT_TRUE(writer->SetMediaFilePosition(44 + CWAVFileFormatWriter::MAX_DATA_SIZE - 100));
    TBytes packet(100, 1);
    // These 100 bytes end exactly on the bound and are still accepted.
    EXPECT_EQ(100, writer->Write(packet.data(), 100));
    EXPECT_TRUE(writer->IsValid());
    EXPECT_EQ(0, writer->Write(packet.data(), 1));
    EXPECT_FALSE(writer->IsValid());
    bool warned = false;
    for (const auto& record : logger.Records())
        warned |= record.m_sText.find("WAV data size limit reached. Closing file") != std::string::npos;
    EXPECT_TRUE(warned);
    // Only the header is read, because the file has an apparent size of about 4 GiB.
    CFileAccess file;
    std::wstring path = dir.WFile("big.wav");
    ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false));
    unsigned char header[44];
    ASSERT_EQ(44, file.Read(header, 44));
    EXPECT_EQ(44 + CWAVFileFormatWriter::MAX_DATA_SIZE, file.GetSize());
    int channels = 0, bytes = 0, rate = 0;
    unsigned int dataSize = 0;
    ASSERT_TRUE(mu::GetWaveHeaderAttributes(header, channels, bytes, rate, dataSize));
    EXPECT_EQ(CWAVFileFormatWriter::MAX_DATA_SIZE, dataSize);
    // The RIFF size is the data size plus 36 and here reaches the largest 32-bit value. The top
    // byte is cast before the shift because 0xFF << 24 does not fit a signed int.
    EXPECT_EQ(0xFFFFFFFFu, static_cast<unsigned>(header[4] | (header[5] << 8) | (header[6] << 16)) |
                               (static_cast<unsigned>(header[7]) << 24));
}

// The signature has to cover the plain bytes with the final header, although the header is filled
// in last and the stored bytes are scrambled. The setup is written out here because signing and
// scrambling are switched on before Prepare and WriteFileHeader.
TEST(WAVFileFormatWriter, SignatureVerifiesAgainstTheFinishedFilesPlainBytes)
{
    CTempDir dir;
    // A scrambled WAV whose header was back-patched, and a plain raw file.
    {
        TScope<CWAVFileFormatWriter> writer;
        ASSERT_TRUE(writer->Create(dir.WFile("signed"), L".wav", L".mif"));
        writer->SetChannels(3, 0, -1);
        writer->m_acaAudioAttributes.m_iSampleRate = 8000;
        writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
        writer->m_acaAudioAttributes.m_iChannelSampleSize = 2;
        writer->SetSignFile(true);
        writer->SetSignaturePassPhrase(PASS_PHRASE);
        writer->EncryptFile(true, L"scramble");
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        Put(writer.m_pWriter, SCT_AUDIO_STREAM, 0, Tone(4000));
        writer->Close();
    }
    TBytes stored = ReadFile(dir.File("signed.wav"));
    ASSERT_EQ(8044u, stored.size());
    const std::string key = "scramble";
    TBytes plain(stored);
    // The scrambling is an XOR with the key repeated by absolute file offset. It keeps the length,
    // 44 + 8000 bytes, and a header rewritten at offset 0 meets the same key bytes as before.
    for (size_t o = 0; o < plain.size(); ++o)
        plain[o] ^= static_cast<unsigned char>(key[o % key.size()]);
    EXPECT_EQ(0, std::memcmp(plain.data(), "RIFF", 4));
    std::string signature = Text(ReadFile(dir.File("signed.sig")));
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(Verifies(plain, signature));
    // Neither the scrambled bytes nor the data behind the zero placeholder header may match.
    EXPECT_FALSE(Verifies(stored, signature));
    TBytes zeroHeader(plain);
    std::memset(zeroHeader.data(), 0, 44);
    EXPECT_FALSE(Verifies(zeroHeader, signature));

    TScope<CRawFileFormatWriter> raw;
    ASSERT_TRUE(raw->Create(dir.WFile("raw"), L".raw", L".mif"));
    raw->SetSignFile(true);
    raw->SetSignaturePassPhrase(PASS_PHRASE);
    raw->Prepare();
    Put(raw.m_pWriter, SCT_AUDIO_STREAM, 0, Tone(1000));
    raw->Close();
    // Nothing is scrambled here, so the bytes on disk are the signed ones.
    EXPECT_TRUE(Verifies(ReadFile(dir.File("raw.raw")), Text(ReadFile(dir.File("raw.sig")))));

    // A file closed without signing leaves an older ".sig" alone.
    raw->SetSignFile(false);
    // The same writer records again under the same name, now with 20 bytes. The old signature file
    // survives but no longer fits the new content.
    ASSERT_TRUE(raw->Create(dir.WFile("raw"), L".raw", L".mif"));
    Put(raw.m_pWriter, SCT_AUDIO_STREAM, 0, Tone(10));
    raw->Close();
    EXPECT_TRUE(FileExists(dir.File("raw.sig")));
    EXPECT_FALSE(Verifies(ReadFile(dir.File("raw.raw")), Text(ReadFile(dir.File("raw.sig")))));
}

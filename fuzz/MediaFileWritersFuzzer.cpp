// Writes packet sequences made from the input through the raw, WAV and FLV writers into
// files in memory (/dev/shm) and checks that the index stays consistent with the bytes: every
// record lies inside the file, records follow each other without gaps, FLV records point at
// whole tags of their channel, the closing record sits where the format puts it, and raw
// files hold exactly the bytes written.
// Byte 0: bits 0-1 writer (0 raw, 1 WAV, 2 FLV, 3 FLV with PCM audio); bit 2 audio channel;
// bit 3 video channel; bit 4 scrambled; bit 5 codec headers missing. Then records of a
// control byte, a length byte, a timestamp step byte and that many payload bytes (fewer when
// the input ends):
//   bits 0-1: channel (1 video, 2 audio, else 0);
//   bits 2-6: packet flags 1, 2, 8, 0x10 and "length times 256";
//   bit 7: the timestamp step goes back instead of forward.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Recording/FLVFileFormatWriter.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Recording/RawFileFormatWriter.h"
#include "Recording/WAVFileFormatWriter.h"
#include "Runtime/FileAccess.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Sticky.h"
#include "Support/NullLogger.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

typedef std::vector<unsigned char> TBytes;

template <class T>
class THeaders : public T
{
public:
    int RequestStreamHeader(const SStreamSource& source, CMemBlockPtr& header, bool& missing) override
    {
        static const unsigned char avcC[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68};
        static const unsigned char asc[] = {0x12, 0x10};
        missing = m_bMissing;
        if (m_bMissing)
            return 0;
        if (source.m_esctChannelType == SCT_AUDIO_STREAM)
            header.AssignData(asc, sizeof(asc));
        else
            header.AssignData(avcC, sizeof(avcC));
        return static_cast<int>(header.GetSize());
    }
    bool m_bMissing = false;
};

TBytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<SMediaFileIndexRecord> ReadIndex(const std::string& path)
{
    std::vector<SMediaFileIndexRecord> records;
    CFileAccess file;
    std::wstring wide(path.begin(), path.end());
    Check(file.Open(wide.c_str(), CFileAccess::FM_READ_EXISTING, false));
    SMediaFileIndexRecord record;
    Check(record.ReadVersion(file) && record.m_iVersion == 2);
    while (record.ReadFromFile(file))
        records.push_back(record);
    return records;
}

std::string ScratchFolder()
{
    static std::string folder;
    if (folder.empty())
    {
        char pattern[] = "/dev/shm/vuz_writers_fuzz_XXXXXX";
        char pattern2[] = "/tmp/vuz_writers_fuzz_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            made = mkdtemp(pattern2);
        Check(made != nullptr);
        folder = made;
    }
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    g_ptlTextLogger = &logger;

    const int kind = data[0] & 3;
    const bool audio = (data[0] & 4) != 0;
    const bool video = (data[0] & 8) != 0 || !audio;
    const bool scrambled = (data[0] & 0x10) != 0;
    const std::string key = "fuzzkey";
    const std::string base = ScratchFolder() + "/rec";
    const std::wstring wbase(base.begin(), base.end());
    const wchar_t* extension = kind == 0 ? L".raw" : kind == 1 ? L".wav" : L".flv";
    const std::string media = base + (kind == 0 ? ".raw" : kind == 1 ? ".wav" : ".flv");

    CFileFormatStreamWriter* writer;
    if (kind == 0)
        writer = new AutoDeleteThreadObjectImpl<THeaders<CRawFileFormatWriter>>();
    else if (kind == 1)
        writer = new AutoDeleteThreadObjectImpl<THeaders<CWAVFileFormatWriter>>();
    else
    {
        auto* flv = new AutoDeleteThreadObjectImpl<THeaders<CFLVFileFormatWriter>>();
        flv->m_bMissing = (data[0] & 0x20) != 0;
        writer = flv;
    }
    writer->AddRef();
    Check(writer->Create(wbase, extension, L".mif"));
    writer->SetChannels(1, audio ? 0 : -1, video ? 0 : -1);
    writer->m_acaAudioAttributes.m_emcCodec = kind == 3 ? EMC_PCM_AUDIO : EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = 44100;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_acaAudioAttributes.m_iChannelSampleSize = 2;
    writer->EncryptFile(scrambled, L"fuzzkey");
    writer->Prepare();
    Check(writer->WriteFileHeader());

    TBytes written;
    unsigned long long timestamp = 1000000;
    size_t p = 1;
    TBytes payload;
    while (p + 3 <= size)
    {
        uint8_t control = data[p], length = data[p + 1], step = data[p + 2];
        p += 3;
        size_t n = length;
        if (control & 0x40)
            n *= 256;
        payload.assign(n, 0x5A);
        size_t available = std::min(n, size - p);
        if (available)
            std::memcpy(payload.data(), data + p, available);
        p += available;
        timestamp = (control & 0x80) ? (timestamp > step * 1000ull ? timestamp - step * 1000ull : 0)
                                     : timestamp + step * 1000ull;
        int channel = control & 3;
        writer->m_esctCurrentChannel = channel == 1 ? SCT_VIDEO_STREAM : channel == 2 ? SCT_AUDIO_STREAM : SCT_UNDEFINED;
        writer->m_ullCurrentTimestamp = timestamp;
        writer->m_uiCurrentFlags = ((control >> 2) & 1) | (((control >> 3) & 1) << 1) | (((control >> 4) & 1) << 3) |
                                   (((control >> 5) & 1) << 4);
        if (!writer->IsValid())
            break;
        int result = writer->Write(payload.data(), static_cast<int>(payload.size()));
        Check(result >= 0 && result <= static_cast<int>(payload.size()));
        if (kind == 0)
            written.insert(written.end(), payload.begin(), payload.end());
    }
    writer->Close();
    writer->Release();

    TBytes file = ReadAll(media);
    if (scrambled)
        for (size_t o = 0; o < file.size(); ++o)
            file[o] ^= static_cast<unsigned char>(key[o % key.size()]);
    std::vector<SMediaFileIndexRecord> index = ReadIndex(base + ".mif");
    Check(!index.empty());
    const SMediaFileIndexRecord& last = index.back();
    Check(last.m_iChannel == SCT_END_OF_STREAM && last.m_uiSize == 0 && last.m_uiFlags == 0);
    unsigned long long start = kind == 1 ? 44 : 0;
    if (kind == 0)
        Check(file == written);
    if (kind == 1)
    {
        Check(file.size() >= 44 && last.m_ullOffset == 44);
        unsigned int declared = file[40] | (file[41] << 8) | (file[42] << 16) | (static_cast<unsigned>(file[43]) << 24);
        Check(declared == file.size() - 44);
    }
    else
        Check(last.m_ullOffset == file.size());
    unsigned long long expected = start;
    for (size_t i = 0; i + 1 < index.size(); ++i)
    {
        const SMediaFileIndexRecord& r = index[i];
        Check(r.m_ullOffset + r.m_uiSize <= file.size());
        Check((r.m_uiFlags & ~3u) == 0);
        if (kind >= 2)
        {
            // A whole tag of the record's channel; the sequence headers before the first record.
            size_t o = static_cast<size_t>(r.m_ullOffset);
            Check(i > 0 || o >= 13);
            Check(r.m_iChannel == 1 || r.m_iChannel == 2);
            Check(file[o] == (r.m_iChannel == 1 ? 9 : 8));
            unsigned int tagSize = (file[o + 1] << 16) | (file[o + 2] << 8) | file[o + 3];
            Check(r.m_uiSize == tagSize + 15);
            size_t q = o + 11 + tagSize;
            unsigned int previous = (file[q] << 24) | (file[q + 1] << 16) | (file[q + 2] << 8) | file[q + 3];
            Check(previous == tagSize + 11);
            if (i > 0)
                Check(r.m_ullOffset == expected);
        }
        else
            Check(r.m_ullOffset == expected);
        expected = r.m_ullOffset + r.m_uiSize;
    }
    if (index.size() > 1)
        Check(expected == (kind == 1 ? file.size() : last.m_ullOffset));
    return 0;
}

// Reads a stored recording as exports and cut sections do: its ".mif" index, the codec headers
// of its container (FLV tags, AVI lists, MP4 boxes) and its frames, and writes every frame
// again through the container's writer into a new file. The recording comes from the input:
// byte 0 picks the container (FLV, AVI, MP4, raw) and bit 2 whether the description names a
// video channel, bit 3 an audio channel; bytes 1-2 are the length of the index file, which
// follows, and the rest is the media file. No record may make the reader take more than the
// files hold, and the rewritten file never holds more frames than the index named.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Recording/MediaFileRemuxer.h"
#include "Runtime/LoggerInterfaces.h"
#include "Support/NullLogger.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

const wchar_t* const EXTENSIONS[] = {L".flv", L".avi", L".mp4", L".raw"};
// Records read from one index at most: enough for every input of the corpus size.
const int MAX_RECORDS = 512;

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

struct SFolder
{
    SFolder()
    {
        char pattern[] = "/tmp/vuz_fuzz_recording_XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        m_sPath = pattern;
    }
    std::string m_sPath;
};

void WriteWhole(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 65536)
        return 0;
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    g_ptlTextLogger = &logger;
    static SFolder folder;
    const std::wstring extension = EXTENSIONS[data[0] & 3];
    const std::string base = folder.m_sPath + "/rec";
    const std::string copy = folder.m_sPath + "/out";

    CEasyXML description;
    CEasyXMLNode root = description.AddRoot(L"vuz:MediaFileDescription", g_wszProductNamespaceURI);
    root.SetChildValue(L"vuz:MediaFileExtension", g_wszProductNamespaceURI, extension);
    root.SetChildValue(L"vuz:DeviceID", g_wszProductNamespaceURI, 3);
    if (data[0] & 4)
    {
        SVideoChannelAttributes video;
        video.m_emcCodec = EMC_H264_VIDEO;
        video.m_iIndex = 0;
        video.m_visImageSize.m_iWidth = 160;
        video.m_visImageSize.m_iHeight = 120;
        video.m_iFrameRate = 10;
        video.ToXML(root);
    }
    if (data[0] & 8)
    {
        SAudioChannelAttributes audio;
        audio.m_emcCodec = data[0] & 16 ? EMC_PCM_AUDIO : EMC_AAC_AUDIO;
        audio.m_iIndex = 0;
        audio.m_iSampleRate = 8000;
        audio.m_iNumberOfChannels = 1;
        audio.m_iChannelSampleSize = 2;
        audio.ToXML(root);
    }
    std::wstring wideBase(base.begin(), base.end());
    Check(description.SaveToFile((wideBase + L".mfd").c_str()));

    size_t indexLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    if (indexLength > size - 3)
        indexLength = size - 3;
    WriteWhole(base + ".mif", data + 3, indexLength);
    const size_t mediaLength = size - 3 - indexLength;
    WriteWhole(base + Narrow(extension), data + 3 + indexLength, mediaLength);

    CMediaFileSource source;
    if (!source.Open(wideBase, std::wstring()))
        return 0;
    int written = 0;
    if (source.m_bHasIndex)
    {
        const unsigned long long count = source.GetRecordsCount();
        SMediaFileIndexRecord record;
        std::vector<SMediaFileIndexRecord> records;
        while (static_cast<int>(records.size()) < MAX_RECORDS && source.ReadRecord(record))
            records.push_back(record);
        Check(records.size() <= count);
        source.LoadCodecHeaders(records.empty() ? mediaLength : records.front().m_ullOffset);

        CMediaFileRemuxOutput output;
        std::wstring wideCopy(copy.begin(), copy.end());
        const bool remux = CMediaFileRemuxOutput::IsRemuxedFormat(source.m_emffFormat) &&
                           source.HasNeededCodecHeaders() && output.Open(wideCopy, source, std::wstring());
        if (remux)
            Check(output.Accepts(source));
        std::vector<unsigned char> frame;
        for (const SMediaFileIndexRecord& each : records)
        {
            if (!source.ReadMedia(each.m_ullOffset, each.m_uiSize, frame))
                continue;
            // A frame read is one the media file holds whole.
            Check(each.m_ullOffset + each.m_uiSize <= mediaLength);
            Check(frame.size() == each.m_uiSize);
            if (remux && output.AppendFrame(source, each, frame, each.m_ullTime))
                ++written;
        }
        if (remux)
            output.Close();
        Check(written <= static_cast<int>(records.size()));
        if (source.SetRecordPosition(0))
            Check(!source.ReadRecord(record) || records.size() > 0);
    }
    source.Close();
    return 0;
}

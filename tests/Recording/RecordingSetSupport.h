#pragma once

// Shared by the export and section tests: recording sets (description, media file, index)
// written through the real writers from media that ffmpeg made, and what ffprobe and framemd5
// read back from them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Recording/AVIFileFormatWriter.h"
#include "Recording/FLVFileFormatWriter.h"
#include "Recording/MP4FileFormatWriter.h"
#include "Recording/RawFileFormatWriter.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "WriterMediaSupport.h"

namespace settest
{
using namespace writertest;

inline std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A recording's description as the recorder writes it: AAC 44.1 kHz mono and/or H.264
// 160x120 at 10 pictures per second.
inline bool WriteDescription(const std::string& basePath, const std::string& extension, int device,
                             const std::string& start, bool video, bool audio, bool scrambled = false)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:MediaFileDescription", g_wszProductNamespaceURI);
    root.SetChildValue(L"vuz:MediaFileExtension", g_wszProductNamespaceURI, Wide(extension));
    root.SetChildValue(L"vuz:DeviceID", g_wszProductNamespaceURI, device);
    root.SetChildValue(L"vuz:StartingTime", g_wszProductNamespaceURI, Wide(start));
    root.SetAttributeValue(L"vuz:LocalDevice", g_wszProductNamespaceURI, L"False");
    if (scrambled)
        root.AppendChild(L"vuz:Encryption", g_wszProductNamespaceURI)
            .SetAttributeValue(L"vuz:Enable", g_wszProductNamespaceURI, L"True");
    if (audio)
    {
        SAudioChannelAttributes attributes;
        attributes.m_iIndex = 0;
        attributes.m_emcCodec = EMC_AAC_AUDIO;
        attributes.m_iSampleRate = 44100;
        attributes.m_iNumberOfChannels = 1;
        attributes.m_iBitrate = 64000;
        attributes.ToXML(root);
    }
    if (video)
    {
        SVideoChannelAttributes attributes;
        attributes.m_iIndex = 0;
        attributes.m_emcCodec = EMC_H264_VIDEO;
        attributes.m_iFrameRate = 10;
        attributes.m_visImageSize.m_iWidth = 160;
        attributes.m_visImageSize.m_iHeight = 120;
        attributes.ToXML(root);
    }
    root.SetChildValue(L"vuz:MediaFileType", g_wszProductNamespaceURI,
                       std::wstring(video && audio ? L"Mixed File" : video ? L"Video File" : L"Audio File"));
    return document.SaveToFile(Wide(basePath + ".mfd").c_str());
}

// The index's modification time set so that the recording lasts that many seconds.
inline void SetDuration(const std::string& basePath, int seconds)
{
    unsigned long long change = 0, access = 0, modification = 0;
    std::wstring index = Wide(basePath + ".mif");
    mu::GetFileTimesByPath(index.c_str(), change, access, modification);
    unsigned long long end = change + static_cast<unsigned long long>(seconds);
    mu::SetFileTimesByPath(index.c_str(), 0, end, end);
}

template <class W>
using TSetWriter = AutoDeleteThreadObjectImpl<THeadersWriter<W>>;

// Records the media made by ffmpeg into basePath + extension through the writer W: video
// and/or audio packets whole, as the recorder hands them over. key scrambles the file.
template <class W>
void Record(const CMadeMedia& media, const std::string& basePath, const std::string& extension, bool video,
            bool audio, const std::string& key = std::string())
{
    TWriterScope<TSetWriter<W>> writer;
    writer->m_vVideoHeader = media.m_vAvcC;
    writer->m_vAudioHeader = media.m_vASC;
    ASSERT_TRUE(writer->Create(Wide(basePath), Wide(extension), L".mif"));
    writer->SetChannels(5, audio ? 0 : -1, video ? 0 : -1);
    writer->EncryptFile(!key.empty(), Wide(key));
    writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = 44100;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_acaAudioAttributes.m_iBitrate = 64000;
    writer->m_vcaVideoAttributes.m_emcCodec = EMC_H264_VIDEO;
    writer->m_vcaVideoAttributes.m_iFrameRate = 10;
    writer->m_vcaVideoAttributes.m_visImageSize = {160, 120};
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    for (const SDevicePacket& p : media.m_vPackets)
    {
        if ((p.m_esctChannel == SCT_VIDEO_STREAM && !video) || (p.m_esctChannel == SCT_AUDIO_STREAM && !audio))
            continue;
        Put(writer.m_pWriter, p.m_esctChannel, 5000000 + p.m_ullTimestamp, p.m_vData, p.m_uiFlags);
    }
    ASSERT_EQ(0, writer->GetWriteErrors());
    writer->Close();
}

// A whole recording set: media, index and description.
inline void RecordSet(const CMadeMedia& media, const std::string& basePath, const std::string& extension,
                      const std::string& start, int seconds, const std::string& key = std::string())
{
    bool raw = extension == ".h264";
    if (extension == ".mp4")
        Record<CMP4FileFormatWriter>(media, basePath, extension, true, true, key);
    else if (extension == ".flv")
        Record<CFLVFileFormatWriter>(media, basePath, extension, true, true, key);
    else if (extension == ".avi")
        Record<CAVIFileFormatWriter>(media, basePath, extension, true, true, key);
    else
        Record<CRawFileFormatWriter>(media, basePath, extension, true, false, key);
    ASSERT_TRUE(WriteDescription(basePath, extension, 5, start, true, !raw, !key.empty()));
    SetDuration(basePath, seconds);
}

// The hash column of ffmpeg's framemd5 of the packets of one stream kind, not decoded.
inline std::vector<std::string> PacketHashes(const std::string& path, const char* kind)
{
    std::string output = Output("ffmpeg -v error -nostdin -i " + tooltest::Quote(path) + " -map 0:" + kind +
                                " -c copy -f framemd5 -");
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// ffprobe's count of decoded video frames; -1 when it cannot read the file.
inline int CountVideoFrames(const std::string& path)
{
    int status = 0;
    std::string output = Output("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " +
                                    tooltest::Quote(path),
                                &status);
    if (status != 0 || output.empty())
        return -1;
    return std::atoi(output.c_str());
}

// ffprobe reads the file without complaint.
inline std::string ProbeErrors(const std::string& path)
{
    return Output("ffprobe -v error " + tooltest::Quote(path) + " 2>&1");
}

// Every record points at bytes inside the media file, each channel's times never fall, and the file
// ends with one closing record at its end.
inline void ExpectIndexPointsIntoFile(const std::string& basePath, const std::string& extension)
{
    std::vector<SMediaFileIndexRecord> records = ReadIndex(basePath + ".mif");
    TBytes media = ReadFile(basePath + extension);
    ASSERT_FALSE(records.empty());
    unsigned long long previous[3] = {0, 0, 0};
    for (size_t i = 0; i < records.size(); ++i)
    {
        const SMediaFileIndexRecord& r = records[i];
        SCOPED_TRACE("record " + std::to_string(i));
        if (r.m_iChannel == SCT_END_OF_STREAM)
        {
            EXPECT_EQ(records.size() - 1, i);
            continue;
        }
        EXPECT_LE(r.m_ullOffset + r.m_uiSize, media.size());
        ASSERT_TRUE(r.m_iChannel == SCT_VIDEO_STREAM || r.m_iChannel == SCT_AUDIO_STREAM);
        EXPECT_GE(r.m_ullTime, previous[r.m_iChannel]);
        previous[r.m_iChannel] = r.m_ullTime;
    }
}
} // namespace settest

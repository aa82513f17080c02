#pragma once

// Shared by the file writer tests that record media made by ffmpeg: the media cut into device
// packets, fed through the stitcher, and what ffprobe, framemd5, mediainfo and the GStreamer
// discoverer read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Recording/DigitalSignature.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Wire/MediaPacket.h"
#include "WriterTestSupport.h"

namespace writertest
{
// The hash column of ffmpeg's framemd5 of one stream kind ("v" or "a").
inline std::vector<std::string> FrameHashes(const std::string& path, const char* kind)
{
    std::string output = Output("ffmpeg -v error -nostdin -i " + tooltest::Quote(path) + " -map 0:" + kind +
                                " -f framemd5 -");
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        size_t comma = line.rfind(',');
        hashes.push_back(comma == std::string::npos ? "?" + line : line.substr(comma + 1));
    }
    return hashes;
}

// "key=value" of ffprobe's default output for the stream of a codec type.
inline std::string ProbeField(const std::string& probe, const std::string& codecType, const std::string& key)
{
    std::istringstream lines(probe);
    std::string line;
    std::vector<std::string> block;
    while (std::getline(lines, line))
    {
        if (line == "[STREAM]")
            block.clear();
        else if (line == "[/STREAM]")
        {
            if (std::find(block.begin(), block.end(), "codec_type=" + codecType) != block.end())
                for (const std::string& field : block)
                    if (field.compare(0, key.size() + 1, key + "=") == 0)
                        return field.substr(key.size() + 1);
        }
        else
            block.push_back(line);
    }
    return "";
}

// The duration in ffprobe's [FORMAT] section; -1 without one.
inline double FormatDuration(const std::string& probe)
{
    size_t at = probe.find("[FORMAT]");
    if (at == std::string::npos)
        return -1;
    size_t d = probe.find("duration=", at);
    if (d == std::string::npos)
        return -1;
    return std::stod(probe.substr(d + 9));
}

struct SDevicePacket
{
    ESourceChannelType m_esctChannel;
    unsigned long long m_ullTimestamp;
    unsigned m_uiFlags;
    TBytes m_vData;
};

// x264 baseline at 10 pictures per second and AAC at 44.1 kHz for 3 s made by ffmpeg, as
// device packets: one NAL unit behind a start code per video packet (parameter sets flagged
// with the given flags, IDR slices 8), the given number of ADTS frames per audio packet.
class CMadeMedia
{
public:
    explicit CMadeMedia(unsigned parameterSetFlags = 0x10, int adtsFramesPerPacket = 2)
        : m_uiParameterSetFlags(parameterSetFlags), m_iAdtsFramesPerPacket(adtsFramesPerPacket)
    {
    }

    bool Make(const CTempDir& dir, std::string& why)
    {
        const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
        std::string output;
        if (tooltest::Run(ffmpeg + "-f lavfi -i testsrc2=size=160x120:rate=10 -t 3 -c:v libx264 -profile:v baseline "
                                   "-g 10 -bitexact -flags +bitexact -fflags +bitexact " +
                              tooltest::Quote(dir.File("v.mp4")) + " && " + ffmpeg + "-i " +
                              tooltest::Quote(dir.File("v.mp4")) + " -c copy -bsf:v h264_mp4toannexb -f h264 " +
                              tooltest::Quote(dir.File("v.h264")),
                          &output) != 0)
        {
            why = "ffmpeg cannot encode H.264: " + output;
            return false;
        }
        if (tooltest::Run(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -ac 1 -c:a aac -bitexact "
                                   "-flags +bitexact " +
                              tooltest::Quote(dir.File("a.m4a")) + " && " + ffmpeg + "-i " +
                              tooltest::Quote(dir.File("a.m4a")) + " -c copy -f adts " +
                              tooltest::Quote(dir.File("a.aac")),
                          &output) != 0)
        {
            why = "ffmpeg cannot encode AAC: " + output;
            return false;
        }
        m_vAvcC = mediatest::ProbeExtradata(dir.File("v.mp4"));
        m_vASC = mediatest::ProbeExtradata(dir.File("a.m4a"));
        unsigned long long frame = 0;
        for (const TBytes& unit : mediatest::SplitNalUnits(ReadFile(dir.File("v.h264"))))
        {
            int type = unit[0] & 0x1F;
            SDevicePacket packet{SCT_VIDEO_STREAM, frame * 100000, 0, {0, 0, 0, 1}};
            packet.m_vData.insert(packet.m_vData.end(), unit.begin(), unit.end());
            if (type == 7 || type == 8)
                packet.m_uiFlags |= m_uiParameterSetFlags;
            if (type == 5)
                packet.m_uiFlags |= 8;
            m_vPackets.push_back(packet);
            if (type == 1 || type == 5)
            {
                ++frame;
                ++m_iVideoFrames;
            }
        }
        TBytes adts = ReadFile(dir.File("a.aac"));
        size_t o = 0;
        while (o + 7 <= adts.size())
        {
            size_t length = ((adts[o + 3] & 3) << 11) | (adts[o + 4] << 3) | (adts[o + 5] >> 5);
            if (length < 7 || o + length > adts.size())
                break;
            if (m_iAudioFrames % m_iAdtsFramesPerPacket == 0)
                m_vPackets.push_back({SCT_AUDIO_STREAM, m_iAudioFrames * 1024ull * 1000000 / 44100, 0, {}});
            m_vPackets.back().m_vData.insert(m_vPackets.back().m_vData.end(), adts.begin() + static_cast<long>(o),
                                             adts.begin() + static_cast<long>(o + length));
            m_iAudioBytes += static_cast<long long>(length) - 7;
            ++m_iAudioFrames;
            o += length;
        }
        std::stable_sort(m_vPackets.begin(), m_vPackets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
            return a.m_ullTimestamp < b.m_ullTimestamp;
        });
        if (m_vAvcC.size() < 8 || m_vASC.size() < 2 || m_iVideoFrames != 30)
        {
            why = "unexpected media from ffmpeg";
            return false;
        }
        return true;
    }

    // Video through the stitcher in fragments of at most 500 bytes, audio directly, as the
    // recorder hands them over.
    template <class TWriter>
    void Feed(TWriter* writer) const
    {
        CMediaPacketsStitcher stitcher;
        stitcher.SetStreamWriter(writer);
        unsigned int sequence = 100;
        for (const SDevicePacket& p : m_vPackets)
        {
            writer->m_esctCurrentChannel = p.m_esctChannel;
            writer->m_ullCurrentTimestamp = 5000000 + p.m_ullTimestamp;
            writer->m_uiCurrentFlags = p.m_uiFlags;
            if (p.m_esctChannel == SCT_AUDIO_STREAM)
            {
                writer->Write(p.m_vData.data(), static_cast<int>(p.m_vData.size()));
                continue;
            }
            for (size_t o = 0; o < p.m_vData.size(); o += 500)
            {
                SMediaPacket fragment;
                fragment.m_uiPacketIndex = sequence++;
                fragment.m_uiFlags = p.m_uiFlags | (o == 0 ? 1u : 0u) | (o + 500 >= p.m_vData.size() ? 2u : 0u);
                fragment.m_ullTimestamp = p.m_ullTimestamp;
                fragment.m_pPayload = const_cast<unsigned char*>(p.m_vData.data() + o);
                fragment.m_iPayloadLength = static_cast<int>(std::min<size_t>(500, p.m_vData.size() - o));
                stitcher.HandleMediaPacket(fragment);
            }
        }
        stitcher.SetStreamWriter(nullptr);
    }

    TBytes m_vAvcC;
    TBytes m_vASC;
    std::vector<SDevicePacket> m_vPackets;
    int m_iVideoFrames = 0;
    int m_iAudioFrames = 0;
    long long m_iAudioBytes = 0; // ADTS payload bytes, without the headers

private:
    unsigned m_uiParameterSetFlags;
    int m_iAdtsFramesPerPacket;
};

// A device that sends each picture in one packet: the NAL units of one time (SEI, SPS, PPS
// and the slice) joined behind their start codes, the packet flags ORed.
inline void JoinUnitsOfEachPicture(CMadeMedia& media)
{
    std::vector<SDevicePacket> joined;
    for (const SDevicePacket& packet : media.m_vPackets)
    {
        SDevicePacket* last = joined.empty() ? nullptr : &joined.back();
        if (packet.m_esctChannel == SCT_VIDEO_STREAM && last && last->m_esctChannel == SCT_VIDEO_STREAM &&
            last->m_ullTimestamp == packet.m_ullTimestamp)
        {
            last->m_vData.insert(last->m_vData.end(), packet.m_vData.begin(), packet.m_vData.end());
            last->m_uiFlags |= packet.m_uiFlags;
        }
        else
            joined.push_back(packet);
    }
    media.m_vPackets.swap(joined);
}

// The packetisations of the device media tests: one NAL unit per packet or one picture per
// packet, with the parameter sets flagged 0x10 (as the server's stream marks them) or not.
struct SPacketisation
{
    const char* m_szName;
    bool m_bJoined;
    unsigned m_uiParameterSetFlags;
};

inline const std::vector<SPacketisation>& Packetisations()
{
    static const std::vector<SPacketisation> cases = {
        {"one unit per packet, sets flagged", false, 0x10},
        {"one unit per packet, sets unflagged", false, 0},
        {"SPS+PPS+IDR in one packet, flagged", true, 0x10},
        {"SPS+PPS+IDR in one packet, unflagged", true, 0},
    };
    return cases;
}

// Media made for one packetisation; false with the reason when ffmpeg could not make it.
inline bool MakeMedia(const CTempDir& dir, const SPacketisation& packetisation, CMadeMedia& media, std::string& why)
{
    media = CMadeMedia(packetisation.m_uiParameterSetFlags);
    if (!media.Make(dir, why))
        return false;
    if (packetisation.m_bJoined)
        JoinUnitsOfEachPicture(media);
    return true;
}

// ffmpeg decodes the whole file with -xerror (a broken picture or packet stops it).
inline ::testing::AssertionResult DecodesWithoutError(const std::string& path)
{
    int status = 0;
    std::string output = Output("ffmpeg -v error -xerror -nostdin -i " + tooltest::Quote(path) + " -f null - 2>&1",
                                &status);
    if (status != 0 || !output.empty())
        return ::testing::AssertionFailure() << path << ": " << output;
    return ::testing::AssertionSuccess();
}

// The file at path holds, frame for frame, the 30 pictures and the audio of the media made in dir.
inline void ExpectFramesOfTheSource(const CTempDir& dir, const std::string& path)
{
    std::vector<std::string> sourceVideo = FrameHashes(dir.File("v.h264"), "v");
    ASSERT_EQ(30u, sourceVideo.size());
    EXPECT_EQ(sourceVideo, FrameHashes(path, "v"));
    std::vector<std::string> sourceAudio = FrameHashes(dir.File("a.aac"), "a");
    ASSERT_FALSE(sourceAudio.empty());
    EXPECT_EQ(sourceAudio, FrameHashes(path, "a"));
}

// Whether the ".sig" at sigPath signs the whole file with the key of the pass phrase.
inline ::testing::AssertionResult SignatureMatches(const TBytes& file, const std::string& sigPath,
                                                   const std::string& passPhrase)
{
    std::string publicKey;
    if (!digisign::GetPublicKeyText(passPhrase, publicKey))
        return ::testing::AssertionFailure() << "no public key for the pass phrase";
    void* context = digisign::CreateSignatureContext();
    digisign::SignBuffer(context, file.data(), static_cast<int>(file.size()));
    TBytes sig = ReadFile(sigPath);
    if (!digisign::VerifySignature(context, publicKey, std::string(sig.begin(), sig.end())))
        return ::testing::AssertionFailure() << sigPath << " does not verify";
    return ::testing::AssertionSuccess();
}

// mediainfo's video fields (an --Inform template) and audio format, as "video\n|audio\n".
inline std::string MediaInfoFormats(const std::string& path, const std::string& videoFields = "%Format%")
{
    return Output("mediainfo --Inform='Video;" + videoFields + "' " + tooltest::Quote(path)) + "|" +
           Output("mediainfo --Inform='Audio;%Format%' " + tooltest::Quote(path));
}

// The GStreamer discoverer reads the file and names H.264 and the given audio codec.
inline void ExpectDiscovered(const std::string& path, const std::string& audioName)
{
    int status = 0;
    std::string discovered = Output("gst-discoverer-1.0 " + tooltest::Quote(path), &status);
    EXPECT_EQ(0, status) << discovered;
    EXPECT_NE(std::string::npos, discovered.find("H.264")) << discovered;
    EXPECT_NE(std::string::npos, discovered.find(audioName)) << discovered;
}
} // namespace writertest

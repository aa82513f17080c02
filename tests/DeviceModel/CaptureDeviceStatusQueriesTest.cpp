/*
 * Checks the queries and setters of a capture device status record, along with its conversion to
 * channel attributes and to a device summary entry. The tests start from one fixture whose channel
 * 1 of each kind holds distinctive values, so an answer taken from the wrong field, list or
 * encoder is noticed. Tables of lambdas put calls with different signatures through the same
 * checks at a good index and on both sides of the range. Later steps in a test often build on
 * changes made by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Wire/DevicesSummaryMessage.h"
#include "Wire/MediaChannelAttributes.h"

typedef CCaptureDeviceStatus CCDS;

namespace
{
// Two channels of every kind; channel 1 of each holds values away from every default and
// from the out-of-range answers.
CCDS TwoOfEach()
{
    // Index 0 of each list keeps its defaults apart from the enabled flags cleared further down,
    // which makes it the plain counterpart to index 1.
    CCDS s;
    s.m_vVideoChannels.resize(2);
    // The reference stays valid because the video list is not resized again in this function.
    CCDS::SVideoChannelStatus& v = s.m_vVideoChannels[1];
    v.m_bEnabled = true;
    v.m_bStreaming = true;
    v.m_bAttributesVariable = true;
    v.m_wsName = L"Back";
    v.m_emcCodec = EMC_H264_VIDEO;
    v.m_vwsControlValues = {L"c0", L"c1", L"c2"};
    v.m_iAttachedAudioChannel = 1;
    // With separate encoders, destination 1 has values of its own; with a single encoder, the
    // attribute conversion and the frame sum would use encoder 0.
    v.m_bUseSingleEncoder = false;
    v.m_bDeinterlace = true;
    v.m_bDisplayFrameText = true;
    v.m_bWriteLocation = true;
    v.m_bDetectMotion = true;
    v.m_bMotionDetected = true;
    v.m_bSyncFrames = true;
    v.m_evdsSignalState = EVDS_MISSING;
    // Entry 0 is the broadcast encoder and entry 1 the recording one. The offsets keep both the
    // fields and the destinations apart: bitrate is 1000 and 1001, requested bitrate 2000 and
    // 2001, width 640 and 1280.
    for (int d = 0; d < 2; ++d)
    {
        CCDS::SVideoChannelStatus::SVideoEncoderParams& e = v.m_Encoders[d];
        e.m_iWidth = 640 * (d + 1);
        e.m_iHeight = 480 * (d + 1);
        e.m_iBitrate = 1000 + d;
        e.m_iRequestedBitrate = 2000 + d;
        e.m_iFrameRate = 10 + d;
        e.m_iRequestedFrameRate = 20 + d;
        e.m_iMaxFrameRate = 30 + d;
        e.m_vwsControlValues = {d ? L"rec" : L"bc"};
    }
    // Input and output audio channels share one type, so the loop fills both lists alike. The name
    // is the one field that differs and tells which list gave an answer; the attribute test also
    // relies on the other values being equal.
    for (auto* list : {&s.m_vAudioChannels, &s.m_vAudioOutChannels})
    {
        list->resize(2);
        CCDS::SAudioChannelStatus& a = (*list)[1];
        a.m_bStreaming = true;
        a.m_wsName = list == &s.m_vAudioChannels ? L"Mic" : L"Speaker";
        a.m_emcCodec = EMC_AAC_AUDIO;
        a.m_vwsControlValues = {L"a0", L"a1"};
        // Captured, requested and encoded rates are all different, as are the two bitrates below,
        // so a query that reads a neighbouring field fails.
        a.m_iSampleRate = 44100;
        a.m_iRequestedSampleRate = 48000;
        a.m_iEncodedSampleRate = 22050;
        a.m_iNumChannels = 2;
        a.m_iBitrate = 64000;
        a.m_iRequestedBitrate = 96000;
        a.m_iChannelSampleSize = 2;
        a.m_bFilterNoise = true;
        a.m_bParallelInOut = true;
    }
    s.m_vSerialPorts.resize(2);
    s.m_vSerialPorts[1].m_wsName = L"COM2";
    s.m_vSerialPorts[1].m_bStreaming = true;
    s.m_vSerialPorts[1].m_iBaudRate = 9600;
    // Channel 0 of each kind disabled, so that "enabled" at 1 differs from the answer at 0.
    s.m_vVideoChannels[0].m_bEnabled = false;
    s.m_vAudioChannels[0].m_bEnabled = false;
    s.m_vAudioOutChannels[0].m_bEnabled = false;
    s.m_vSerialPorts[0].m_bEnabled = false;
    s.m_vInputPorts.resize(2);
    s.m_vInputPorts[1].m_iValue = 1;
    s.m_vInputPorts[1].m_wsName = L"Door";
    s.m_vOutputPorts.resize(2);
    s.m_vOutputPorts[1].m_iValue = 3;
    s.m_vOutputPorts[1].m_wsName = L"Siren";
    s.m_vTargetPhones.resize(2);
    s.m_vTargetPhones[1].m_wsName = L"Guard";
    s.m_vTargetPhones[1].m_wsPhoneNumber = L"+100";
    s.m_vTargetPhones[1].m_bSendImage = true;
    s.m_vwsControlValues = {L"g0", L"g1"};
    s.m_vPtzEngines.resize(2);
    CCDS::SPtzEngineProperties& p = s.m_vPtzEngines[1];
    p.m_wsName = L"Dome";
    // "Gate" stands at 0 and 2 so that a search by name has to choose; the tests expect the first.
    p.m_vwsLocationNames = {L"Gate", L"Yard", L"Gate"};
    // Both presets share a name but not a number. A search by name must give position 0, while a
    // search for number 9 must give position 1.
    p.m_vPresets.resize(2);
    p.m_vPresets[0].m_iNumber = 7;
    p.m_vPresets[0].m_wsName = L"Home";
    p.m_vPresets[1].m_iNumber = 9;
    p.m_vPresets[1].m_wsName = L"Home";
    p.m_iDefaultLocationIndex = 2;
    p.m_iDefaultLocationTime = 60;
    return s;
}

// Lets queries with several outputs be compared as one string. A bool passed in becomes 1 or 0.
std::wstring N(long long value)
{
    return std::to_wstring(value);
}
} // namespace

// Every one-index query: its answer at 1, and the fixed answer at -1 and at 2 (one past the
// end of its two-entry list).
TEST(CaptureDeviceStatusQueriesTest, OneIndexQueriesAndTheirOutOfRangeAnswers)
{
    // The lambdas below hold this record by reference, so it must outlive the table.
    const CCDS s = TwoOfEach();
    // Flags, enum values and numbers are all widened to long long so that one table can hold them.
    struct SCase
    {
        const char* m_szName;
        std::function<long long(int)> m_fQuery;
        long long m_llAtOne;
        long long m_llOutOfRange;
    };
    // Out of range mostly means 0, with a few exceptions: no attached audio channel is -1, and a
    // missing channel counts as having a single encoder. The interlace query returns its second
    // argument for a missing channel, hence 0 in one row and 7, standing for true, in the other.
    const SCase cases[] = {
        {"IsVideoChannelEnabled", [&](int i) { return s.IsVideoChannelEnabled(i); }, 1, 0},
        {"IsAudioChannelEnabled", [&](int i) { return s.IsAudioChannelEnabled(i); }, 1, 0},
        {"IsAudioOutChannelEnabled", [&](int i) { return s.IsAudioOutChannelEnabled(i); }, 1, 0},
        {"IsSerialPortEnabled", [&](int i) { return s.IsSerialPortEnabled(i); }, 1, 0},
        {"IsVideoChannelStreaming", [&](int i) { return s.IsVideoChannelStreaming(i); }, 1, 0},
        {"IsAudioChannelStreaming", [&](int i) { return s.IsAudioChannelStreaming(i); }, 1, 0},
        {"IsAudioOutChannelStreaming", [&](int i) { return s.IsAudioOutChannelStreaming(i); }, 1, 0},
        {"IsSerialPortOpen", [&](int i) { return s.IsSerialPortOpen(i); }, 1, 0},
        {"AreVideoChannelAttributesVariable", [&](int i) { return s.AreVideoChannelAttributesVariable(i); }, 1, 0},
        {"AreAudioChannelAttributesVariable", [&](int i) { return s.AreAudioChannelAttributesVariable(i); }, 1, 0},
        {"GetVideoCodec", [&](int i) { return s.GetVideoCodec(i); }, EMC_H264_VIDEO, 0},
        {"GetAudioCodec", [&](int i) { return s.GetAudioCodec(i); }, EMC_AAC_AUDIO, 0},
        {"GetVideoSignalState", [&](int i) { return s.GetVideoSignalState(i); }, EVDS_MISSING, 0},
        {"GetVideoAttachedAudioChannelIndex", [&](int i) { return s.GetVideoAttachedAudioChannelIndex(i); }, 1, -1},
        {"IsSingleVideoChannelEncoder", [&](int i) { return s.IsSingleVideoChannelEncoder(i); }, 0, 1},
        {"IsInterlacedChannel(false)", [&](int i) { return s.IsInterlacedChannel(i, false); }, 1, 0},
        {"IsInterlacedChannel(true)", [&](int i) { return s.IsInterlacedChannel(i, true) ? 7 : 0; }, 7, 7},
        {"IsDisplayingFrameText", [&](int i) { return s.IsDisplayingFrameText(i); }, 1, 0},
        {"IsWritingLocationText", [&](int i) { return s.IsWritingLocationText(i); }, 1, 0},
        {"IsDetectingVisualMotion", [&](int i) { return s.IsDetectingVisualMotion(i); }, 1, 0},
        {"IsVisualMotionDetected", [&](int i) { return s.IsVisualMotionDetected(i); }, 1, 0},
        {"IsAutoFrameSyncEnabled", [&](int i) { return s.IsAutoFrameSyncEnabled(i); }, 1, 0},
        {"GetAudioBitrate", [&](int i) { return s.GetAudioBitrate(i); }, 64000, 0},
        {"GetAudioOutBitrate", [&](int i) { return s.GetAudioOutBitrate(i); }, 64000, 0},
        {"GetAudioRequestedBitrate", [&](int i) { return s.GetAudioRequestedBitrate(i); }, 96000, 0},
        {"GetAudioChannelSampleRate", [&](int i) { return s.GetAudioChannelSampleRate(i); }, 44100, 0},
        {"GetAudioOutChannelSampleRate", [&](int i) { return s.GetAudioOutChannelSampleRate(i); }, 44100, 0},
        {"GetAudioChannelEncodedSampleRate", [&](int i) { return s.GetAudioChannelEncodedSampleRate(i); }, 22050, 0},
        {"GetNumberOfAudioSubChannels", [&](int i) { return s.GetNumberOfAudioSubChannels(i); }, 2, 0},
        {"GetNumberOfAudioOutSubChannels", [&](int i) { return s.GetNumberOfAudioOutSubChannels(i); }, 2, 0},
        {"IsAudioChannelNoiseFilterEnabled", [&](int i) { return s.IsAudioChannelNoiseFilterEnabled(i); }, 1, 0},
        {"IsAudioOutChannelNoiseFilterEnabled", [&](int i) { return s.IsAudioOutChannelNoiseFilterEnabled(i); }, 1, 0},
        {"IsAudioChannelParallelIOEnabled", [&](int i) { return s.IsAudioChannelParallelIOEnabled(i); }, 1, 0},
        {"IsAudioOutChannelParallelIOEnabled", [&](int i) { return s.IsAudioOutChannelParallelIOEnabled(i); }, 1, 0},
        {"GetSerialPortBaudRate", [&](int i) { return s.GetSerialPortBaudRate(i); }, 9600, 0},
        {"GetNumVideoChannelControls", [&](int i) { return s.GetNumVideoChannelControls(i); }, 3, 0},
        {"GetNumAudioChannelControls", [&](int i) { return s.GetNumAudioChannelControls(i); }, 2, 0},
        {"GetNumAudioOutChannelControls", [&](int i) { return s.GetNumAudioOutChannelControls(i); }, 2, 0},
        {"GetNumCameraLocationsForEngine", [&](int i) { return s.GetNumCameraLocationsForEngine(i); }, 3, 0},
        {"IsChannelEnabled(video)", [&](int i) { return s.IsChannelEnabled(SCT_VIDEO_STREAM, i); }, 1, 0},
        {"IsChannelEnabled(audio)", [&](int i) { return s.IsChannelEnabled(SCT_AUDIO_STREAM, i); }, 1, 0},
        {"IsChannelEnabled(audio out)", [&](int i) { return s.IsChannelEnabled(SCT_AUDIO_OUT_STREAM, i); }, 1, 0},
        {"IsChannelEnabled(serial)", [&](int i) { return s.IsChannelEnabled(SCT_SERIAL_PORT_STREAM, i); }, 1, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Index 1 is the last valid one, and -1 and 2 lie just outside, so a bounds check that is
        // off by one at the upper end shows.
        EXPECT_EQ(c.m_fQuery(1), c.m_llAtOne);
        EXPECT_EQ(c.m_fQuery(-1), c.m_llOutOfRange);
        EXPECT_EQ(c.m_fQuery(2), c.m_llOutOfRange);
    }
}

// Per-destination queries read the destination's own encoder (channel 1 has two); a channel or
// destination out of range gives 0 or false with the outputs untouched.
TEST(CaptureDeviceStatusQueriesTest, PerDestinationQueries)
{
    const CCDS s = TwoOfEach();
    // Answers are text so that a success flag and several outputs fit into one expected value. The
    // three strings are for destination 0, destination 1 and any bad index.
    struct SCase
    {
        const char* m_szName;
        std::function<std::wstring(int, int)> m_fQuery;
        const wchar_t* m_szBroadcast;
        const wchar_t* m_szRecording;
        const wchar_t* m_szOutOfRange;
    };
    const SCase cases[] = {
        {"GetVideoBitrate", [&](int i, int d) { return N(s.GetVideoBitrate(i, d)); }, L"1000", L"1001", L"0"},
        {"GetVideoRequestedBitrate", [&](int i, int d) { return N(s.GetVideoRequestedBitrate(i, d)); }, L"2000", L"2001", L"0"},
        {"GetVideoFrameRate", [&](int i, int d) { return N(s.GetVideoFrameRate(i, d)); }, L"10", L"11", L"0"},
        {"GetVideoRequestedFrameRate", [&](int i, int d) { return N(s.GetVideoRequestedFrameRate(i, d)); }, L"20", L"21", L"0"},
        {"GetVideoMaxFrameRate", [&](int i, int d) { return N(s.GetVideoMaxFrameRate(i, d)); }, L"30", L"31", L"0"},
        {"GetVideoImageSize",
         [&](int i, int d) {
             // The starting -7 must come back unchanged on failure, which is why the out-of-range
             // text is "0,-7,-7" and not zeros.
             int w = -7, h = -7;
             bool ok = s.GetVideoImageSize(i, d, w, h);
             return N(ok) + L"," + N(w) + L"," + N(h);
         },
         L"1,640,480", L"1,1280,960", L"0,-7,-7"},
        {"GetVideoEncoderControlValue",
         [&](int i, int d) {
             // Asks for control 0, the one control each encoder has, and shows the caller's text
             // in the result when the query fails.
             std::wstring v = L"kept";
             bool ok = s.GetVideoEncoderControlValue(i, d, 0, v);
             return N(ok) + L"," + v;
         },
         L"1,bc", L"1,rec", L"0,kept"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        EXPECT_EQ(c.m_fQuery(1, 0), c.m_szBroadcast);
        EXPECT_EQ(c.m_fQuery(1, 1), c.m_szRecording);
        // One argument is bad at a time while the other stays valid, so the channel check and the
        // destination check are each tested alone.
        for (int bad : {-1, 2})
        {
            EXPECT_EQ(c.m_fQuery(1, bad), c.m_szOutOfRange);
            EXPECT_EQ(c.m_fQuery(bad, 0), c.m_szOutOfRange);
        }
    }
    std::wstring v = L"kept";
    // Channel and destination exist here, and control 1 is one past the encoder's single entry.
    EXPECT_FALSE(s.GetVideoEncoderControlValue(1, 0, 1, v));
    EXPECT_EQ(v, L"kept");
}

// Text and entry queries: the answer at 1, and false with the caller's text kept out of range
// (the stored location name is the one query that clears it).
TEST(CaptureDeviceStatusQueriesTest, TextAndEntryQueries)
{
    CCDS s = TwoOfEach();
    // Gives channel 0 a codec value outside the known names. The table below asks for indexes 1,
    // -1 and 2, so its rows are not affected.
    s.m_vVideoChannels[0].m_emcCodec = static_cast<EMediaCodec>(77);
    // A query returns its success and writes its text through the reference, the form in which the
    // loop can test both the answer and the untouched text.
    struct SCase
    {
        const char* m_szName;
        std::function<bool(int, std::wstring&)> m_fQuery;
        const wchar_t* m_szAtOne;
    };
    // Rows with more outputs than a name add them to the text on success alone; otherwise the
    // lambda itself would spoil the "kept" check. For example, port 1 gives "Door" and then "=1".
    const SCase cases[] = {
        {"GetVideoChannelName", [&](int i, std::wstring& t) { return s.GetVideoChannelName(i, t); }, L"Back"},
        {"GetAudioChannelName", [&](int i, std::wstring& t) { return s.GetAudioChannelName(i, t); }, L"Mic"},
        {"GetAudioOutChannelName", [&](int i, std::wstring& t) { return s.GetAudioOutChannelName(i, t); }, L"Speaker"},
        {"GetSerialPortName", [&](int i, std::wstring& t) { return s.GetSerialPortName(i, t); }, L"COM2"},
        {"GetVideoChannelControlValue", [&](int i, std::wstring& t) { return s.GetVideoChannelControlValue(i, 2, t); }, L"c2"},
        {"GetAudioChannelControlValue", [&](int i, std::wstring& t) { return s.GetAudioChannelControlValue(i, 1, t); }, L"a1"},
        {"GetAudioOutChannelControlValue", [&](int i, std::wstring& t) { return s.GetAudioOutChannelControlValue(i, 1, t); }, L"a1"},
        {"GetGeneralControlValue", [&](int i, std::wstring& t) { return s.GetGeneralControlValue(i, t); }, L"g1"},
        {"GetVideoCodecName", [&](int i, std::wstring& t) { return s.GetVideoCodecName(i, t); }, L"H264"},
        {"GetAudioCodecName", [&](int i, std::wstring& t) { return s.GetAudioCodecName(i, t); }, L"AAC"},
        {"GetInputPortStatus",
         [&](int i, std::wstring& t) {
             int value = -7;
             bool ok = s.GetInputPortStatus(i, value, t);
             if (ok)
                 t += L"=" + N(value);
             return ok;
         },
         L"Door=1"},
        {"GetOutputPortStatus",
         [&](int i, std::wstring& t) {
             int value = -7;
             bool ok = s.GetOutputPortStatus(i, value, t);
             if (ok)
                 t += L"=" + N(value);
             return ok;
         },
         L"Siren=3"},
        {"GetPhoneTextEntry",
         [&](int i, std::wstring& t) {
             std::wstring phone;
             bool image = false;
             // The name goes straight into the caller's text, so the loop sees whether a failing
             // query wrote to it; phone number and image flag go to locals first.
             bool ok = s.GetPhoneTextEntry(i, t, phone, image);
             if (ok)
                 t += L"," + phone + L"," + N(image);
             return ok;
         },
         L"Guard,+100,1"},
        {"GetCameraEngineName", [&](int i, std::wstring& t) { return s.GetCameraEngineName(i, t); }, L"Dome"},
        {"GetCameraPresetEntry",
         [&](int i, std::wstring& t) {
             int number = -7;
             // The engine is fixed at 1 and the preset index varies, so the bad indexes here test
             // the preset list and not the engine list.
             bool ok = s.GetCameraPresetEntry(1, i, number, t);
             if (ok)
                 t += L"=" + N(number);
             return ok;
         },
         L"Home=9"},
        {"GetCameraDefaultLocationSetting",
         [&](int i, std::wstring& t) {
             int index = -7, time = -7;
             bool ok = s.GetCameraDefaultLocationSetting(i, index, time);
             // This query has no text output, so the two numbers replace the text instead of being
             // added to it.
             if (ok)
                 t = N(index) + L"," + N(time);
             return ok;
         },
         L"2,60"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        std::wstring text;
        EXPECT_TRUE(c.m_fQuery(1, text));
        EXPECT_EQ(text, c.m_szAtOne);
        for (int bad : {-1, 2})
        {
            text = L"kept";
            EXPECT_FALSE(c.m_fQuery(bad, text));
            EXPECT_EQ(text, L"kept");
        }
    }

    // A codec value without a row: true and an empty name.
    std::wstring name = L"kept";
    EXPECT_TRUE(s.GetVideoCodecName(0, name));
    EXPECT_EQ(name, L"");
    // Control index out of range on a channel that exists.
    name = L"kept";
    // Video channel 1 has controls 0 to 2, so 3 is one past the end. Audio channel 0 has no
    // controls, so even index 0 is refused.
    EXPECT_FALSE(s.GetVideoChannelControlValue(1, 3, name));
    EXPECT_FALSE(s.GetAudioChannelControlValue(0, 0, name));
    EXPECT_EQ(name, L"kept");
    // The stored location name: cleared when either index is out of range.
    EXPECT_TRUE(s.GetCameraLocationName(1, 1, name));
    EXPECT_EQ(name, L"Yard");
    // The pairs are engine and location: one past the three names, a negative location, an engine
    // that does not exist, and an engine that exists but has no locations.
    for (std::pair<int, int> bad : {std::make_pair(1, 3), std::make_pair(1, -1), std::make_pair(2, 0),
                                    std::make_pair(0, 0)})
    {
        // Set again on each pass because the previous query cleared it.
        name = L"kept";
        EXPECT_FALSE(s.GetCameraLocationName(bad.first, bad.second, name));
        EXPECT_EQ(name, L"");
    }
}

TEST(CaptureDeviceStatusQueriesTest, PtzSearchesAndWholeRecordQueries)
{
    CCDS s = TwoOfEach();
    // The first of two equal names wins. The next lines show that the comparison respects case and
    // needs the whole name, as "Gat" does not find "Gate".
    EXPECT_EQ(s.GetCameraLocationIndexByName(1, L"Gate"), 0);
    EXPECT_EQ(s.GetCameraLocationIndexByName(1, L"gate"), -1);
    EXPECT_EQ(s.GetCameraLocationIndexByName(1, L"Gat"), -1);
    EXPECT_EQ(s.GetCameraLocationIndexByName(2, L"Gate"), -1);
    EXPECT_EQ(s.GetCameraPresetEntryByName(1, L"Home"), 0);
    EXPECT_EQ(s.GetCameraPresetEntryByName(-1, L"Home"), -1);
    // The result is the position in the preset list, not the preset's number: number 9 stands at
    // position 1.
    EXPECT_EQ(s.GetCameraPresetEntryByValue(1, 9), 1);
    EXPECT_EQ(s.GetCameraPresetEntryByValue(1, 8), -1);
    EXPECT_EQ(s.GetCameraPresetEntryByValue(0, 0), -1);

    // Without an index the query covers the whole device: one channel looking for motion is
    // enough.
    EXPECT_TRUE(s.IsDetectingVisualMotion());
    EXPECT_EQ(s.GetNumChannelsInMotionDetectionMode(), 1);
    EXPECT_EQ(s.GetNumberOfStreamingVideoChannels(), 1);
    EXPECT_EQ(s.GetNumberOfStreamingAudioChannels(), 1); // audio-out not counted
    // Channel 1 streams with two encoders: 10 + 11.
    EXPECT_EQ(s.GetVideoFramesCycle(), 21);
    s.m_vVideoChannels[1].m_bUseSingleEncoder = true;
    // With a single encoder the recording rate of 11 is left out and 10 remains, although the
    // second encoder still stores its value.
    EXPECT_EQ(s.GetVideoFramesCycle(), 10);
    s.m_vVideoChannels[0].m_Encoders[0].m_iFrameRate = 99; // not streaming
    EXPECT_EQ(s.GetVideoFramesCycle(), 10);
    // One streaming channel at 44,100 Hz and one quiet at 8,000 Hz.
    s.m_vAudioChannels[0].m_iSampleRate = 8000;
    EXPECT_EQ(s.GetAudioFramesCycle(), 43);
    EXPECT_TRUE(s.IsImageSMSCompositionRequired());
    // This was the one phone set to receive an image, so clearing it turns the answer to false.
    s.m_vTargetPhones[1].m_bSendImage = false;
    EXPECT_FALSE(s.IsImageSMSCompositionRequired());
    // Channel 1 was the one channel detecting motion, so the device as a whole no longer does.
    s.m_vVideoChannels[1].m_bDetectMotion = false;
    EXPECT_FALSE(s.IsDetectingVisualMotion());

    // Rates a device reports cannot make the sum overflow.
    s.m_vVideoChannels[1].m_bUseSingleEncoder = false;
    // Separate encoders are back on so that both rates count. Together they make 4,000,000,000,
    // more than a 32-bit int holds, and the result stays at the largest int, 2,147,483,647.
    s.m_vVideoChannels[1].m_Encoders[0].m_iFrameRate = 2000000000;
    s.m_vVideoChannels[1].m_Encoders[1].m_iFrameRate = 2000000000;
    EXPECT_EQ(s.GetVideoFramesCycle(), 2147483647);

    CCDS empty;
    // These kinds count as enabled at any index, even on a record without a single channel; there
    // is no list to check 57 against.
    for (ESourceChannelType type : {SCT_ECG_STREAM, SCT_DIAGNOSTIC_STREAM, SCT_TEMPERATURE_STREAM})
        EXPECT_TRUE(empty.IsChannelEnabled(type, 57));
    // These kinds are never enabled, even at index 1 where the fixture has an enabled channel of
    // each listed kind.
    for (ESourceChannelType type : {SCT_PLAYBACK_VIDEO_STREAM, SCT_MIXED_CHANNELS, SCT_GENERAL, SCT_UNDEFINED})
        EXPECT_FALSE(s.IsChannelEnabled(type, 1));
    EXPECT_EQ(empty.GetVideoFramesCycle(), 0);
    EXPECT_FALSE(empty.IsDetectingVisualMotion());
}

TEST(CaptureDeviceStatusQueriesTest, SettersAndTheChangeFlag)
{
    // The two expectations are separate: the return value says whether the indexes were valid, the
    // flag whether the call brought a new value. A valid call with the old value gives true and a
    // clear flag.
    struct SCase
    {
        const char* m_szName;
        std::function<bool(CCDS&, bool&)> m_fSet;
        bool m_bInRange;
        bool m_bChanged;
    };
    // The lambdas take the record as an argument because each row works on its own copy. In the
    // frame rate rows the lambda returns the expected result itself, so the flag is what those
    // rows test.
    const SCase cases[] = {
        {"enable video, same", [](CCDS& s, bool& c) { return s.EnableVideoChannel(1, true, c); }, true, false},
        {"enable video, new", [](CCDS& s, bool& c) { return s.EnableVideoChannel(0, true, c); }, true, true},
        {"enable video, out", [](CCDS& s, bool& c) { return s.EnableVideoChannel(2, false, c); }, false, false},
        {"enable audio, new", [](CCDS& s, bool& c) { return s.EnableAudioChannel(0, true, c); }, true, true},
        {"enable audio, out", [](CCDS& s, bool& c) { return s.EnableAudioChannel(-1, true, c); }, false, false},
        {"video codec, same", [](CCDS& s, bool& c) { return s.SetVideoCodec(1, EMC_H264_VIDEO, c); }, true, false},
        {"video codec, new", [](CCDS& s, bool& c) { return s.SetVideoCodec(0, EMC_H264_VIDEO, c); }, true, true},
        {"audio codec, new", [](CCDS& s, bool& c) { return s.SetAudioCodec(1, EMC_PCMU_AUDIO, c); }, true, true},
        {"audio codec, out", [](CCDS& s, bool& c) { return s.SetAudioCodec(2, EMC_PCMU_AUDIO, c); }, false, false},
        // The flag compares with the requested bitrate: the current one may still differ.
        {"bitrate, requested same", [](CCDS& s, bool& c) { return s.SetVideoBitrate(1, 0, 2000, c); }, true, false},
        {"bitrate, new", [](CCDS& s, bool& c) { return s.SetVideoBitrate(1, 1, 5, c); }, true, true},
        {"bitrate, destination out", [](CCDS& s, bool& c) { return s.SetVideoBitrate(1, 2, 5, c); }, false, false},
        {"frame rate, requested same", [](CCDS& s, bool& c) { s.SetVideoFrameRate(1, 0, 20, c); return true; }, true, false},
        {"frame rate, new", [](CCDS& s, bool& c) { s.SetVideoFrameRate(1, 0, 25, c); return true; }, true, true},
        {"frame rate, out", [](CCDS& s, bool& c) { s.SetVideoFrameRate(1, -1, 25, c); return false; }, false, false},
        {"image size, same", [](CCDS& s, bool& c) { return s.SetVideoImageSize(1, 0, 640, 480, c); }, true, false},
        {"image size, height", [](CCDS& s, bool& c) { return s.SetVideoImageSize(1, 0, 640, 481, c); }, true, true},
        {"image size, out", [](CCDS& s, bool& c) { return s.SetVideoImageSize(5, 0, 1, 1, c); }, false, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CCDS status = TwoOfEach();
        // A copy from before the call, to compare with after a refused one.
        CCDS before = status;
        bool changed = false;
        EXPECT_EQ(c.m_fSet(status, changed), c.m_bInRange);
        EXPECT_EQ(changed, c.m_bChanged);
        // A flag that was already set stays set.
        changed = true;
        // The first call has already stored the value, so this one brings nothing new. Callers can
        // pass one flag through a series of setters and learn at the end whether any of them
        // changed something.
        c.m_fSet(status, changed);
        EXPECT_TRUE(changed);
        if (!c.m_bInRange)
        {
            // A refused call must not fall back to another channel or destination: the broadcast
            // encoder of channel 1 keeps its rates.
            EXPECT_EQ(status.GetVideoBitrate(1, 0), before.GetVideoBitrate(1, 0));
            EXPECT_EQ(status.GetVideoFrameRate(1, 0), before.GetVideoFrameRate(1, 0));
        }
    }

    // Both bitrates take the value even when the flag stays clear.
    CCDS s = TwoOfEach();
    bool changed = false;
    // The requested bitrate is already 2000 while the current one is 1000. The flag follows the
    // requested value and stays clear, yet the current value still moves to 2000.
    s.SetVideoBitrate(1, 0, 2000, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(s.GetVideoBitrate(1, 0), 2000);
    EXPECT_EQ(s.GetVideoRequestedBitrate(1, 0), 2000);
    s.SetVideoFrameRate(1, 1, 3, changed);
    EXPECT_EQ(s.GetVideoFrameRate(1, 1), 3);
    EXPECT_EQ(s.GetVideoRequestedFrameRate(1, 1), 3);
    // Setting destination 1 leaves the broadcast encoder at its old rate.
    EXPECT_EQ(s.GetVideoFrameRate(1, 0), 10);
}

TEST(CaptureDeviceStatusQueriesTest, ChannelAttributeConversions)
{
    CCDS s = TwoOfEach();
    SAudioChannelAttributes audio;
    // The conversion takes the current values, so the bitrate is 64000 and not the requested
    // 96000.
    ASSERT_TRUE(s.GetAudioChannelAttributes(1, audio));
    EXPECT_EQ(audio.m_iIndex, 1);
    EXPECT_EQ(audio.m_wsName, L"Mic");
    EXPECT_EQ(audio.m_iBitrate, 64000);
    EXPECT_EQ(audio.m_emcCodec, EMC_AAC_AUDIO);
    EXPECT_EQ(audio.m_iSampleRate, 44100);
    EXPECT_EQ(audio.m_iNumberOfChannels, 2);
    EXPECT_EQ(audio.m_iChannelSampleSize, 2);
    // Reuses the same object, whose old name must be replaced; the speaker's values then serve as
    // input for the setter below.
    ASSERT_TRUE(s.GetAudioOutChannelAttributes(1, audio));
    EXPECT_EQ(audio.m_wsName, L"Speaker");
    SAudioChannelAttributes untouched;
    untouched.m_wsName = L"kept";
    EXPECT_FALSE(s.GetAudioChannelAttributes(2, untouched));
    EXPECT_FALSE(s.GetAudioOutChannelAttributes(-1, untouched));
    EXPECT_EQ(untouched.m_wsName, L"kept");
    EXPECT_EQ(untouched.m_iIndex, -1);

    // Back into a channel: not the name; the flag tells whether any of the five differed.
    bool changed = false;
    // The index inside the attributes selects the channel to write. The values come from the
    // speaker, which the fixture filled like the microphone, so nothing differs except the name,
    // and the name does not count.
    audio.m_iIndex = 1;
    audio.m_wsName = L"Other";
    EXPECT_TRUE(s.SetAudioChannelAttributes(audio, changed));
    EXPECT_FALSE(changed);
    // The sample size goes from 2 to 4, one difference among the five compared values, which is
    // enough to raise the flag.
    audio.m_iChannelSampleSize = 4;
    EXPECT_TRUE(s.SetAudioChannelAttributes(audio, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(s.m_vAudioChannels[1].m_iChannelSampleSize, 4);
    EXPECT_EQ(s.m_vAudioChannels[1].m_wsName, L"Mic");
    audio.m_iIndex = 2;
    changed = false;
    EXPECT_FALSE(s.SetAudioChannelAttributes(audio, changed));
    EXPECT_FALSE(changed);

    // Video: the destination's encoder, or the broadcast one with a single encoder; the
    // rotation stays.
    SVideoChannelAttributes video;
    // Set before the query to show that the conversion leaves this field as the caller had it.
    video.m_iRotation = 2;
    ASSERT_TRUE(s.GetVideoChannelAttributes(1, 1, video));
    EXPECT_EQ(video.m_iIndex, 1);
    EXPECT_EQ(video.m_wsName, L"Back");
    EXPECT_EQ(video.m_emcCodec, EMC_H264_VIDEO);
    EXPECT_TRUE(video.m_bDeinterlace);
    EXPECT_EQ(video.m_visImageSize.m_iWidth, 1280);
    EXPECT_EQ(video.m_iFrameRate, 11);
    EXPECT_EQ(video.m_iBitrate, 1001);
    EXPECT_EQ(video.m_iRotation, 2);
    // Asking for destination 1 now gives the broadcast encoder's values: 640 by 480, rate 10 and
    // bitrate 1000.
    s.m_vVideoChannels[1].m_bUseSingleEncoder = true;
    ASSERT_TRUE(s.GetVideoChannelAttributes(1, 1, video));
    EXPECT_EQ(video.m_visImageSize.m_iWidth, 640);
    EXPECT_EQ(video.m_visImageSize.m_iHeight, 480);
    EXPECT_EQ(video.m_iFrameRate, 10);
    EXPECT_EQ(video.m_iBitrate, 1000);
    EXPECT_EQ(s.GetVideoFrameRate(1, 1), 11); // the recording encoder's own value
    SVideoChannelAttributes kept;
    // A single encoder does not make the destination irrelevant: 2 is still refused, and the new
    // object keeps its index of -1.
    EXPECT_FALSE(s.GetVideoChannelAttributes(1, 2, kept));
    EXPECT_FALSE(s.GetVideoChannelAttributes(2, 0, kept));
    EXPECT_EQ(kept.m_iIndex, -1);
}

TEST(CaptureDeviceStatusQueriesTest, DeviceSummaryEntry)
{
    CCDS s = TwoOfEach();
    s.m_iDeviceID = 42;
    s.m_wsDeviceName = L"Van";
    // The third port exists in the status alone. The summary is limited by the two ports the
    // configuration declares, so it must not appear.
    s.m_vInputPorts.resize(3);
    // Both audio channels are enabled now, so the summary should list two, against one video
    // channel.
    s.m_vAudioChannels[0].m_bEnabled = true;
    CCaptureDeviceConfiguration configuration;
    configuration.m_vInputPorts.resize(2); // declares two of the three ports
    // Port 0 keeps the configuration's own default of -1, which shows that the default value in
    // the summary comes from the configuration while name and value come from the status.
    configuration.m_vInputPorts[1].m_iDefaultValue = 0;
    CCaptureDeviceStatusExtension extension;
    extension.SetPartialBatteryPower(0.25);
    extension.SetBatteryChargingState(EBCS_FULL);

    SDevicesSummaryMessage summary;
    summary.m_vDevices.resize(1); // an entry already there stays first
    s.AddDeviceSummary(configuration, extension, summary);
    ASSERT_EQ(summary.m_vDevices.size(), 2u);
    // The reference is into the summary's vector, so nothing may be added to that summary while it
    // is in use.
    const SDevicesSummaryMessage::SSingleDeviceSummary& entry = summary.m_vDevices[1];
    EXPECT_EQ(entry.m_iDeviceID, 42);
    EXPECT_EQ(entry.m_wsName, L"Van");
    ASSERT_EQ(entry.m_vVideoChannels.size(), 1u); // channel 0 is disabled
    // The entry stands at position 0 but carries index 1. Disabled channels are skipped, so
    // position in the summary and channel index differ, and the stored index is the one to use.
    EXPECT_EQ(entry.m_vVideoChannels[0].m_iIndex, 1);
    EXPECT_EQ(entry.m_vVideoChannels[0].m_wsName, L"Back");
    EXPECT_TRUE(entry.m_vVideoChannels[0].m_bStreaming);
    EXPECT_EQ(entry.m_vVideoChannels[0].m_evdsSignalState, EVDS_MISSING);
    ASSERT_EQ(entry.m_vAudioChannels.size(), 2u); // audio-out channels are not listed
    EXPECT_EQ(entry.m_vAudioChannels[1].m_wsName, L"Mic");
    // Audio channels have no video signal, so the shared entry type reports the state as unknown.
    EXPECT_EQ(entry.m_vAudioChannels[1].m_evdsSignalState, EVDS_UNKNOWN);
    ASSERT_EQ(entry.m_vInputPorts.size(), 2u);
    EXPECT_EQ(entry.m_vInputPorts[1].m_iIndex, 1);
    EXPECT_EQ(entry.m_vInputPorts[1].m_iValue, 1);
    EXPECT_EQ(entry.m_vInputPorts[1].m_iDefaultValue, 0);
    EXPECT_EQ(entry.m_vInputPorts[0].m_iDefaultValue, -1);
    EXPECT_EQ(entry.m_vInputPorts[1].m_wsName, L"Door");
    ASSERT_EQ(entry.m_vOutputPorts.size(), 2u);
    EXPECT_EQ(entry.m_vOutputPorts[1].m_iValue, 3);
    EXPECT_EQ(entry.m_vOutputPorts[1].m_wsName, L"Siren");
    // Comparing doubles exactly works here because 0.25 has an exact binary form.
    EXPECT_EQ(entry.m_dPartialPower, 0.25);
    EXPECT_EQ(entry.m_ebcsChargingState, EBCS_FULL);
    // Adding a device must not write into the entry that was already there.
    EXPECT_EQ(summary.m_vDevices[0].m_iDeviceID, 0);

    // A device whose configuration declares no input port lists none.
    SDevicesSummaryMessage other;
    // The status still holds three input ports, so the empty list comes from the configuration
    // alone. A new extension supplies -1 as the battery power.
    s.AddDeviceSummary(CCaptureDeviceConfiguration(), CCaptureDeviceStatusExtension(), other);
    ASSERT_EQ(other.m_vDevices.size(), 1u);
    EXPECT_TRUE(other.m_vDevices[0].m_vInputPorts.empty());
    EXPECT_EQ(other.m_vDevices[0].m_dPartialPower, -1.0);
}

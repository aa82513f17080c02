/*
 * Checks how a device status changes when it is fed three kinds of input: device events, monitor
 * messages and encoder status packets. Each test runs a table of cases, and each case starts from
 * a freshly built status, so no case depends on the one before it. For events and messages the
 * expected status is made by running a small change function on a second copy of the start, and
 * both are then compared as whole XML texts, so that a stray write to a field outside the expected
 * change shows as well. The packet test compares single encoder fields instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModelTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Runtime/Sticky.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorMessage.h"

using devicetest::WrittenText;
typedef CCaptureDeviceStatus CCDS;
typedef SCaptureDeviceEvent SCDE;
typedef SMonitorMessage SMM;

namespace
{
// Three audio channels, two of every other channel and port, three target phones; every value
// that an event can set differs from what the events below set.
CCDS StateBefore()
{
    CCDS s;
    // There is one more audio channel than video channels, so index 2 is valid for audio and out
    // of range for video. The attachment rows rely on this: audio channel 2 can be attached to
    // video channel 1, but nothing can be attached to video channel 2.
    s.m_vAudioChannels.resize(3);
    s.m_vAudioOutChannels.resize(2);
    s.m_vVideoChannels.resize(2);
    // Channel 0 works with separate encoders, and its recording encoder holds four different
    // numbers. The bitrate and frame rate events are expected to change the broadcast encoder
    // alone, so a write that reached this one would replace 64, 65, 5 or 6.
    s.m_vVideoChannels[0].m_bUseSingleEncoder = false;
    s.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iBitrate = 64;
    s.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iRequestedBitrate = 65;
    s.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iFrameRate = 5;
    s.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iRequestedFrameRate = 6;
    s.m_vSerialPorts.resize(2);
    s.m_vInputPorts.resize(2);
    s.m_vOutputPorts.resize(2);
    s.m_vTargetPhones.resize(3);
    // The names A, B and C tell the entries apart. After the removal event for index 0 the
    // expected list is B, C, which a list of equal entries could not distinguish from removing the
    // wrong one.
    for (int i = 0; i < 3; ++i)
        s.m_vTargetPhones[i].m_wsName = std::wstring(1, static_cast<wchar_t>(L'A' + i));
    // A period other than zero makes both restart period rows meaningful: the value 0 must replace
    // 77, while -1 must leave 77 standing.
    s.m_iRestartPeriod = 77;
    return s;
}

// The whole state as text, with the one field that XML does not carry.
std::wstring State(CCDS s)
{
    // The argument is a copy, so writing it out leaves the caller's object alone. The default
    // audio channel is appended as text because the event that sets it would otherwise leave two
    // equal documents, and its row would pass whether or not the value was stored.
    return WrittenText([&](CEasyXMLNode& p) { s.ToXML(p); }) + L" default audio " +
           std::to_wstring(s.m_iDefaultAudioChannel);
}

// Builds the event for one table row. The device identifier is the same 5 in each event, so the
// rows differ just in type, index, value and name; rows that carry no text leave the name empty.
SCDE Event(SCDE::EEventType type, int index, int value, const wchar_t* name = L"")
{
    SCDE e;
    e.m_eetType = type;
    e.m_iDeviceID = 5;
    e.m_iIndex = index;
    e.m_iValue = value;
    e.m_wsName = name;
    return e;
}

// A plain function pointer, to which a lambda converts only if it captures nothing. A change in
// the tables can therefore use constants and the status it is handed, but no local variable of the
// test.
typedef void (*FChange)(CCDS&);
void NoChange(CCDS&) {}
} // namespace

// Each row: the event, then the change that turns the state before into the state after (none
// for events that must leave the status as it was), then the log record it leaves.
TEST(CaptureDeviceStatusUpdatesTest, EventEffects)
{
    struct SCase
    {
        SCDE m_Event;
        // Run on a second starting status to produce the expected one; NoChange leaves that status
        // as built, so the event has to be without effect.
        FChange m_fAfter;
        // Null demands that nothing at all is logged; a text demands exactly one record, a warning
        // with this wording.
        const wchar_t* m_szLog;
    };
    // An index outside its list is ignored without a record, such as audio channel 3 of 3 or -1. A
    // bad value for a valid index is refused with a warning: attaching audio channel 3 or -2, or a
    // packet size of 63 or 65001, where 64 and 65000 are still taken. The default channel events
    // read the new channel from the index and not from the value, so index 1 with value 7 stores
    // 1. The signal state text is compared with its letter case, so "detected" changes nothing.
    const SCase cases[] = {
        {Event(SCDE::ET_ACTIVE_LOCATION_EXISTENCE, 0, 2), [](CCDS& s) { s.m_bGPSActive = true; }, nullptr},
        {Event(SCDE::ET_AUDIO_BITRATE_CHANGE, 2, 640), [](CCDS& s) { s.m_vAudioChannels[2].m_iBitrate = 640; }, nullptr},
        {Event(SCDE::ET_AUDIO_BITRATE_CHANGE, 3, 640), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_BITRATE_CHANGE, -1, 640), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_CHANNEL_ENABLED, 0, 0), [](CCDS& s) { s.m_vAudioChannels[0].m_bEnabled = false; }, nullptr},
        {Event(SCDE::ET_AUDIO_CHANNEL_NAME_CHANGE, 1, 0, L"Mic"), [](CCDS& s) { s.m_vAudioChannels[1].m_wsName = L"Mic"; }, nullptr},
        {Event(SCDE::ET_AUDIO_CHANNEL_OPEN, 0, 1), [](CCDS& s) { s.m_vAudioChannels[0].m_bStreaming = true; }, nullptr},
        {Event(SCDE::ET_AUDIO_CHANNEL_RESTART, 0, 1), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_SAMPLE_RATE_CHANGE, 0, 8000), [](CCDS& s) { s.m_vAudioChannels[0].m_iSampleRate = 8000; }, nullptr},
        {Event(SCDE::ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE, 0, 4000), [](CCDS& s) { s.m_vAudioChannels[0].m_iEncodedSampleRate = 4000; }, nullptr},
        {Event(SCDE::ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE, 0, 2), [](CCDS& s) { s.m_vAudioChannels[0].m_iNumChannels = 2; }, nullptr},
        {Event(SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, 1, 2), [](CCDS& s) { s.m_vVideoChannels[1].m_iAttachedAudioChannel = 2; }, nullptr},
        {Event(SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, 1, 0), [](CCDS& s) { s.m_vVideoChannels[1].m_iAttachedAudioChannel = 0; }, nullptr},
        {Event(SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, 1, 3), NoChange, L"Attached audio channel out of range"},
        {Event(SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, 1, -2), NoChange, L"Attached audio channel out of range"},
        {Event(SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, 2, 0), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE, 1, 7), [](CCDS& s) { s.m_iDefaultAudioChannel = 1; }, nullptr},
        {Event(SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE, 3, 0), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_BITRATE_CHANGE, 1, 96), [](CCDS& s) { s.m_vAudioOutChannels[1].m_iBitrate = 96; }, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_BITRATE_CHANGE, 2, 96), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_CHANNEL_ENABLED, 0, 0), [](CCDS& s) { s.m_vAudioOutChannels[0].m_bEnabled = false; }, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_CHANNEL_NAME_CHANGE, 0, 0, L"Spk"), [](CCDS& s) { s.m_vAudioOutChannels[0].m_wsName = L"Spk"; }, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_CHANNEL_OPEN, 1, 1), [](CCDS& s) { s.m_vAudioOutChannels[1].m_bStreaming = true; }, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_CHANNEL_RESTART, 1, 1), NoChange, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_SAMPLE_RATE_CHANGE, 0, 16000), [](CCDS& s) { s.m_vAudioOutChannels[0].m_iSampleRate = 16000; }, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE, 0, 2), [](CCDS& s) { s.m_vAudioOutChannels[0].m_iNumChannels = 2; }, nullptr},
        {Event(SCDE::ET_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE, 1, 1), NoChange, nullptr},
        {Event(SCDE::ET_CONNECTION_TECHNOLOGY_CHANGE, 0, 0, L"LTE"), [](CCDS& s) { s.m_wsConnectionTechnology = L"LTE"; }, nullptr},
        {Event(SCDE::ET_CONNECTION_PROVIDER_NAME, 0, 0, L"Net"), [](CCDS& s) { s.m_wsConnectionProviderName = L"Net"; }, nullptr},
        {Event(SCDE::ET_DEVICE_RENAME, 0, 0, L"Van 7"), [](CCDS& s) { s.m_wsDeviceName = L"Van 7"; }, nullptr},
        {Event(SCDE::ET_INPUT_PORT_RENAME, 1, 0, L"Door"), [](CCDS& s) { s.m_vInputPorts[1].m_wsName = L"Door"; }, nullptr},
        {Event(SCDE::ET_INPUT_PORT_VALUE_SET, 0, 1), [](CCDS& s) { s.m_vInputPorts[0].m_iValue = 1; }, nullptr},
        {Event(SCDE::ET_INPUT_PORT_VALUE_SET, 2, 1), NoChange, nullptr},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, 512), [](CCDS& s) { s.m_iMaxPacketSize = 512; }, nullptr},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, 64), [](CCDS& s) { s.m_iMaxPacketSize = 64; }, nullptr},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, 65000), [](CCDS& s) { s.m_iMaxPacketSize = 65000; }, nullptr},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, 63), NoChange, L"Maximal packet size out of range"},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, 65001), NoChange, L"Maximal packet size out of range"},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, 0), NoChange, L"Maximal packet size out of range"},
        {Event(SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, 0, -1000), NoChange, L"Maximal packet size out of range"},
        {Event(SCDE::ET_PHONE_TEXT_MESSAGE_CHANGE, 0, 0, L"Help"), [](CCDS& s) { s.m_wsPhoneText = L"Help"; }, nullptr},
        {Event(SCDE::ET_PHONE_TEXT_SENDING_ENABLE, 0, 1), [](CCDS& s) { s.m_bPhoneTextSendingEnabled = true; }, nullptr},
        {Event(SCDE::ET_PHONE_TEXT_SENDING_POSSIBLE, 0, 1), [](CCDS& s) { s.m_bPhoneTextSendingPossible = true; }, nullptr},
        {Event(SCDE::ET_SERIAL_PORT_ENABLE, 1, 0), [](CCDS& s) { s.m_vSerialPorts[1].m_bEnabled = false; }, nullptr},
        {Event(SCDE::ET_SERIAL_PORT_OPEN, 1, 1), [](CCDS& s) { s.m_vSerialPorts[1].m_bStreaming = true; }, nullptr},
        {Event(SCDE::ET_SERIAL_PORT_NAME_CHANGE, 0, 0, L"COM"), [](CCDS& s) { s.m_vSerialPorts[0].m_wsName = L"COM"; }, nullptr},
        {Event(SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE, 0, 9600), [](CCDS& s) { s.m_vSerialPorts[0].m_iBaudRate = 9600; }, nullptr},
        {Event(SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE, 2, 9600), NoChange, nullptr},
        {Event(SCDE::ET_RECORDABLE_STORAGE_EXISTENCE, 0, 1), [](CCDS& s) { s.m_bHasRecordableStorage = true; }, nullptr},
        {Event(SCDE::ET_RESTART_PERIOD_CHANGE, 0, -1), NoChange, nullptr},
        {Event(SCDE::ET_RESTART_PERIOD_CHANGE, 0, 0), [](CCDS& s) { s.m_iRestartPeriod = 0; }, nullptr},
        {Event(SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED, 0, 0), [](CCDS& s) { s.m_vTargetPhones.erase(s.m_vTargetPhones.begin()); }, nullptr},
        {Event(SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED, 3, 0), NoChange, nullptr},
        {Event(SCDE::ET_VIDEO_CHANNEL_ENABLED, 0, 0), [](CCDS& s) { s.m_vVideoChannels[0].m_bEnabled = false; }, nullptr},
        {Event(SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE, 1, 0, L"Rear"), [](CCDS& s) { s.m_vVideoChannels[1].m_wsName = L"Rear"; }, nullptr},
        {Event(SCDE::ET_VIDEO_CHANNEL_OPEN, 1, 1), [](CCDS& s) { s.m_vVideoChannels[1].m_bStreaming = true; }, nullptr},
        {Event(SCDE::ET_VIDEO_CHANNEL_RESTART, 1, 1), NoChange, nullptr},
        {Event(SCDE::ET_VIDEO_BITRATE_CHANGE, 0, 512),
         [](CCDS& s) { s.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = s.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iRequestedBitrate = 512; },
         nullptr},
        {Event(SCDE::ET_VIDEO_FRAMERATE_CHANGE, 0, 15),
         [](CCDS& s) { s.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = s.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iRequestedFrameRate = 15; },
         nullptr},
        {Event(SCDE::ET_VIDEO_FRAMERATE_CHANGE, 2, 15), NoChange, nullptr},
        {Event(SCDE::ET_VIDEO_IMAGE_SIZE_CHANGE, 0, 1), NoChange, nullptr},
        {Event(SCDE::ET_VIDEO_SIGNAL_STATE, 0, 0, L"Detected"), [](CCDS& s) { s.m_vVideoChannels[0].m_evdsSignalState = EVDS_DETECTED; }, nullptr},
        {Event(SCDE::ET_VIDEO_SIGNAL_STATE, 0, 0, L"detected"), NoChange, nullptr},
        {Event(SCDE::ET_VIDEO_FRAME_ROTATION_CHANGE, 0, 1), NoChange, nullptr},
        {Event(SCDE::ET_VISUAL_MOTION_DETECTED, 1, 1), [](CCDS& s) { s.m_vVideoChannels[1].m_bMotionDetected = true; }, nullptr},
        {Event(SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED, 1, 1), [](CCDS& s) { s.m_vVideoChannels[1].m_bDetectMotion = true; }, nullptr},
        {Event(SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE, 1, 9), [](CCDS& s) { s.m_iDefaultVideoChannel = 1; }, nullptr},
        {Event(SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE, 2, 0), NoChange, nullptr},
        {Event(SCDE::ET_OUTPUT_PORT_RENAME, 1, 0, L"Siren"), [](CCDS& s) { s.m_vOutputPorts[1].m_wsName = L"Siren"; }, nullptr},
        {Event(SCDE::ET_OUTPUT_PORT_VALUE_SET, 1, 3), [](CCDS& s) { s.m_vOutputPorts[1].m_iValue = 3; }, nullptr},
        {Event(SCDE::ET_OUTPUT_PORT_VALUE_SET, -1, 3), NoChange, nullptr},
        {Event(SCDE::ET_GLOBAL_TIME_SUPPORT, 0, 1), NoChange, nullptr},
        {Event(SCDE::ET_ECG_HEART_RATE, 0, 60), NoChange, nullptr},
        {Event(SCDE::ET_USER_EVENT, 0, 1, L"x"), NoChange, nullptr},
        {Event(static_cast<SCDE::EEventType>(200), 0, 1, L"x"), NoChange, nullptr},
    };
    for (const SCase& c : cases)
    {
        // The rows have no names of their own, so a failure is identified by type, index and
        // value, which also tells apart the rows that share an event type.
        SCOPED_TRACE(testing::Message() << "event " << c.m_Event.m_eetType << " index " << c.m_Event.m_iIndex
                                        << " value " << c.m_Event.m_iValue);
        // Expected and actual status come from separate calls, so the change made by hand to one
        // cannot leak into the other.
        CCDS expected = StateBefore();
        c.m_fAfter(expected);
        CCDS status = StateBefore();
        // A new logger for each row makes the record count below belong to this event alone.
        testsupport::CKeepingLogger logger;
        status.ApplyEvent(c.m_Event, &logger);
        EXPECT_EQ(State(status), State(expected));
        if (c.m_szLog)
        {
            // The two checks after this one read record 0, so a missing record has to end the test
            // here. That also skips the remaining rows.
            ASSERT_EQ(logger.Records().size(), 1u);
            EXPECT_EQ(logger.MessageText(0), c.m_szLog);
            EXPECT_EQ(logger.SeverityOf(0), IBaseLogger::SEV_WARNING);
        }
        else
            EXPECT_TRUE(logger.Records().empty());
        // Without a logger the same event has the same effect.
        CCDS quiet = StateBefore();
        // For the rows that expect a warning this takes the same refusing path with no logger
        // given, so the logger argument must stay optional in ApplyEvent.
        quiet.ApplyEvent(c.m_Event);
        EXPECT_EQ(State(quiet), State(expected));
    }
}

// Checks the returned flag of ApplyMonitorMessage together with the resulting state. The flag says
// whether the message altered the status: a valid message that repeats the stored value gives
// false, just like one that is refused.
TEST(CaptureDeviceStatusUpdatesTest, MonitorMessages)
{
    struct SCase
    {
        const char* m_szWhat;
        SMM::EMessageType m_eType;
        ESourceChannelType m_eMedia;
        // Selects the channel for media types that have channels. The general controls belong to
        // the status itself and do not look at it, which the row with index 99 shows.
        int m_iIndex;
        // Held as a plain int so that a row can ask for 2, which names neither of the two
        // encoders. In these rows 0 reaches the broadcast encoder and 1 the recording encoder.
        int m_iDestination;
        int m_iControl;
        // The new control text; the rate rows leave it empty, since they work with the two numbers
        // that follow.
        const wchar_t* m_szValue;
        // A rate of zero or less counts as not reported. With 100 and 12 stored, the message 256
        // and 0 gives 256 and 12, and the message -5 and -1 changes nothing.
        int m_iBitrate;
        int m_iFrameRate;
        bool m_bResult;
        FChange m_fAfter;
    };
    // A control message can replace a text that is already in the list but does not lengthen the
    // list: video channel 1 holds two texts, so controls 0 and 1 exist while 2 and -1 are refused.
    // Encoder controls and rates apply to video alone, so the same messages sent for audio return
    // false.
    const SCase cases[] = {
        {"video control", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 1, 0, 1, L"new", 0, 0, true,
         [](CCDS& s) { s.m_vVideoChannels[1].m_vwsControlValues[1] = L"new"; }},
        {"same text", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 1, 0, 1, L"v1", 0, 0, false, NoChange},
        {"control past the end", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 1, 0, 2, L"x", 0, 0, false, NoChange},
        {"negative control", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 1, 0, -1, L"x", 0, 0, false, NoChange},
        {"video channel out of range", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 2, 0, 0, L"x", 0, 0, false, NoChange},
        {"audio control", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_AUDIO_STREAM, 0, 0, 0, L"a", 0, 0, true,
         [](CCDS& s) { s.m_vAudioChannels[0].m_vwsControlValues[0] = L"a"; }},
        {"audio-out control", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_AUDIO_OUT_STREAM, 0, 0, 0, L"o", 0, 0, true,
         [](CCDS& s) { s.m_vAudioOutChannels[0].m_vwsControlValues[0] = L"o"; }},
        {"general control", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_GENERAL, 99, 0, 0, L"g", 0, 0, true,
         [](CCDS& s) { s.m_vwsControlValues[0] = L"g"; }},
        {"other media type", SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, SCT_SERIAL_PORT_STREAM, 0, 0, 0, L"x", 0, 0, false, NoChange},
        {"recording encoder control", SMM::MT_ENCODER_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 1, 1, 0, L"e", 0, 0, true,
         [](CCDS& s) { s.m_vVideoChannels[1].m_Encoders[EMSD_RECORDING].m_vwsControlValues[0] = L"e"; }},
        {"encoder destination 2", SMM::MT_ENCODER_CONTROL_VALUE_CHANGE, SCT_VIDEO_STREAM, 1, 2, 0, L"e", 0, 0, false, NoChange},
        {"encoder of audio", SMM::MT_ENCODER_CONTROL_VALUE_CHANGE, SCT_AUDIO_STREAM, 0, 0, 0, L"e", 0, 0, false, NoChange},
        {"rates: bitrate only", SMM::MT_CHANNEL_RATES_CHANGE, SCT_VIDEO_STREAM, 1, 0, 0, L"", 256, 0, true,
         [](CCDS& s) { s.m_vVideoChannels[1].m_Encoders[EMSD_BROADCAST].m_iBitrate = 256; }},
        {"rates: both, recording", SMM::MT_CHANNEL_RATES_CHANGE, SCT_VIDEO_STREAM, 1, 1, 0, L"", 256, 10, true,
         [](CCDS& s) {
             // Both rates go to the recording encoder in one message. The broadcast encoder of the
             // same channel must keep its 100 and 12, which the text comparison would show.
             s.m_vVideoChannels[1].m_Encoders[EMSD_RECORDING].m_iBitrate = 256;
             s.m_vVideoChannels[1].m_Encoders[EMSD_RECORDING].m_iFrameRate = 10;
         }},
        {"rates: unchanged", SMM::MT_CHANNEL_RATES_CHANGE, SCT_VIDEO_STREAM, 1, 0, 0, L"", 100, 12, false, NoChange},
        {"rates: negative", SMM::MT_CHANNEL_RATES_CHANGE, SCT_VIDEO_STREAM, 1, 0, 0, L"", -5, -1, false, NoChange},
        {"rates: destination 2", SMM::MT_CHANNEL_RATES_CHANGE, SCT_VIDEO_STREAM, 1, 2, 0, L"", 256, 10, false, NoChange},
        {"rates: audio", SMM::MT_CHANNEL_RATES_CHANGE, SCT_AUDIO_STREAM, 0, 0, 0, L"", 256, 10, false, NoChange},
        {"other type", SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, SCT_VIDEO_STREAM, 1, 0, 0, L"x", 256, 10, false, NoChange},
    };
    // Builds the starting status anew on each call, once for the expected and once for the actual
    // side. Video channel 1 carries the controls and rates while channel 0 stays at its defaults,
    // so a write to the wrong channel cannot give the expected state.
    auto before = []() {
        CCDS s;
        s.m_vVideoChannels.resize(2);
        s.m_vVideoChannels[1].m_vwsControlValues = {L"v0", L"v1"};
        // The row named "rates: unchanged" sends just these two numbers, 100 and 12, and so
        // expects false.
        s.m_vVideoChannels[1].m_Encoders[EMSD_BROADCAST].m_iBitrate = 100;
        s.m_vVideoChannels[1].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 12;
        // The recording encoder has one control of its own, kept apart from the two controls of
        // the channel, so an encoder message that landed in the channel's list would be noticed.
        s.m_vVideoChannels[1].m_Encoders[EMSD_RECORDING].m_vwsControlValues = {L"r0"};
        s.m_vAudioChannels.resize(1);
        s.m_vAudioChannels[0].m_vwsControlValues = {L"a0"};
        s.m_vAudioOutChannels.resize(1);
        s.m_vAudioOutChannels[0].m_vwsControlValues = {L"o0"};
        s.m_vwsControlValues = {L"g0"};
        return s;
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        SMM message;
        message.m_emtType = c.m_eType;
        message.m_sctMediaType = c.m_eMedia;
        message.m_iIndex = c.m_iIndex;
        // The cast lets the value 2 through to the status, whose own range check is what the two
        // destination rows test.
        message.m_emsdMediaStreamDestination = static_cast<EMediaStreamDestination>(c.m_iDestination);
        message.m_iControl = c.m_iControl;
        message.m_wsValue = c.m_szValue;
        message.m_iBitrate = c.m_iBitrate;
        message.m_iFrameRate = c.m_iFrameRate;
        CCDS expected = before();
        c.m_fAfter(expected);
        CCDS status = before();
        // Flag and state are compared separately, since a message could be stored without being
        // reported, or reported without being stored.
        EXPECT_EQ(status.ApplyMonitorMessage(message), c.m_bResult);
        EXPECT_EQ(State(status), State(expected));
        // Applied twice, the second makes no change.
        EXPECT_FALSE(status.ApplyMonitorMessage(message));
    }

    // General controls on a record without any: nothing.
    CCDS empty;
    SMM message;
    message.m_emtType = SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE;
    message.m_sctMediaType = SCT_GENERAL;
    // Control 0 would be the first valid position of a list with at least one text. Here the list
    // is empty, and it must stay empty instead of growing to take the value.
    message.m_iControl = 0;
    message.m_wsValue = L"x";
    EXPECT_FALSE(empty.ApplyMonitorMessage(message));
    EXPECT_TRUE(empty.m_vwsControlValues.empty());
}

// Checks that a packet of the encoder status type updates the measured rates of one encoder. Each
// case starts at bitrate 64 and frame rate 5, and zero means that a rate was not reported: the
// packet 0 and 25 leaves 64 and 25.
TEST(CaptureDeviceStatusUpdatesTest, EncoderStatusPackets)
{
    struct SCase
    {
        const char* m_szWhat;
        SBinaryPacketFields::EBinaryPacketType m_eType;
        // Unsigned, as in the packet. The value 0x80000000 becomes negative if it is narrowed to a
        // 32-bit int, so a check against the upper bound alone would let it through after such a
        // conversion.
        unsigned int m_uChannel;
        unsigned int m_uDestination;
        // The value 0xFFFFFFFF is not zero, so it counts as reported and is stored as -1. This
        // differs from the monitor messages, where a negative rate is ignored.
        unsigned int m_uBitrate;
        unsigned int m_uFrameRate;
        bool m_bResult;
        // The rates expected on the recording encoder afterwards, whichever encoder or channel the
        // packet named; refused packets therefore repeat 64 and 5.
        int m_iBitrateAfter;
        int m_iFrameRateAfter;
    };
    const SCase cases[] = {
        {"both", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0, 1, 500, 25, true, 500, 25},
        {"frame rate only", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0, 1, 0, 25, true, 64, 25},
        {"same values", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0, 1, 64, 5, false, 64, 5},
        {"nothing reported", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0, 1, 0, 0, false, 64, 5},
        {"negative stored", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0, 1, 0xFFFFFFFFu, 0, true, -1, 5},
        {"channel out of range", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 1, 1, 500, 25, false, 64, 5},
        {"huge channel", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0x80000000u, 1, 500, 25, false, 64, 5},
        {"destination 2", SBinaryPacketFields::BPT_VIDEO_ENCODER_STATUS, 0, 2, 500, 25, false, 64, 5},
        {"other type", SBinaryPacketFields::BPT_BATTERY_STATUS, 0, 1, 500, 25, false, 64, 5},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        // One channel with a single encoder: the recording encoder still takes its values.
        CCDS status;
        // With a single channel, index 1 is already the first one out of range.
        status.m_vVideoChannels.resize(1);
        status.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iBitrate = 64;
        status.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iFrameRate = 5;
        // Different from the measured 64, so that a packet which also overwrote the requested rate
        // would be caught below.
        status.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iRequestedBitrate = 7;
        SBinaryPacketFields packet;
        packet.m_bptPacketType = c.m_eType;
        packet.m_uiChannelIndex = c.m_uChannel;
        packet.m_uiEncoderDestination = c.m_uDestination;
        // The first value of the packet carries the bitrate and the second the frame rate;
        // swapping them would give 25 and 500 in the first case.
        packet.m_uiEncoderValue1 = c.m_uBitrate;
        packet.m_uiEncoderValue2 = c.m_uFrameRate;
        EXPECT_EQ(status.ApplyBinaryPacket(packet), c.m_bResult);
        const CCDS::SVideoChannelStatus::SVideoEncoderParams& recording =
            status.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING];
        EXPECT_EQ(recording.m_iBitrate, c.m_iBitrateAfter);
        EXPECT_EQ(recording.m_iFrameRate, c.m_iFrameRateAfter);
        // A status packet reports what the encoder does and must leave the request alone. The
        // bitrate event in the first test differs here, as it sets the measured and the requested
        // value together.
        EXPECT_EQ(recording.m_iRequestedBitrate, 7);
        // The other encoder was not given a rate and must still show 0, also for the packets that
        // were accepted.
        EXPECT_EQ(status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate, 0);
    }
}

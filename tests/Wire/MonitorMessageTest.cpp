/*
 * Checks how monitor messages travel as XML: what a message type writes, what reading does with
 * absent or unknown parts, and how binary data follows the text. The central round trip is driven
 * by tables: one lists the XML names a type binds, another knows how to compare a field, and the
 * bound fields must arrive while the others keep their defaults. A new type therefore needs a
 * table row, and a new field needs a probe and a non-default value in FullMessage. Golden texts
 * pin the exact output, and further tests feed hand-written XML to the reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Data/SyncXML.h"
#include "Runtime/CharacterEncodings.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
typedef SMonitorMessage SMM;

// Copies character by character from wide to narrow, so the namespace has to stay ASCII for the
// expected envelopes to match.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

// Works on its own copy, which leaves the caller's record as it was for the comparison after
// reading.
std::string MessageText(SMM message)
{
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return text;
}

std::string Envelope(const std::string& record)
{
    return "<vuz:Message xmlns:vuz=\"" + URI + "\">" + record + "</vuz:Message>";
}

// Reads the monitor message of a message text into a record that starts as given.
SMM ReadMessage(const std::string& text, SMM message = SMM())
{
    CEasyXML document;
    CEasyXMLNode root;
    // A failed parse is recorded with the message text, but the function goes on, since a function
    // returning a value cannot use ASSERT.
    EXPECT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root)) << text;
    CEasyXMLNode element = root.GetChildByName(L"vuz:MonitorCommand");
    EXPECT_TRUE(element.IsValid()) << text;
    // Finding the element by name is not enough: the name must also map to the message type used
    // for dispatching.
    EXPECT_EQ(mu::GetDispatchedXMLMessageType(element), XMT_MONITOR_MESSAGE);
    message.FromXML(element);
    return message;
}

// Fills the same values whatever the type is, so the golden texts can show that a folder, or a
// type without a name, drops the fields it does not bind.
SMM::SMediaFile MediaFile(EMediaFileType type, const wchar_t* name)
{
    SMM::SMediaFile file;
    file.m_emftMediaFileType = type;
    file.m_wsName = name;
    file.m_wsMediaFileExtension = L"mp4";
    file.m_iDeviceID = 9;
    file.m_iVideoChannel = 1;
    file.m_iAudioChannel = 2;
    file.m_iDuration = 600;
    file.m_wsStartingTime = L"2024-05-06 07:00:00";
    file.m_wsEndingTime = L"2024-05-06 07:10:00";
    return file;
}

SMM::SRouteStatisticsEntry RouteEntry(const char* address, int size)
{
    SMM::SRouteStatisticsEntry entry;
    entry.m_sAddress = address;
    entry.m_iSize = size;
    return entry;
}

// A field added to the media file record must be compared here too, otherwise the round trip would
// not notice when it gets lost.
bool SameFile(const SMM::SMediaFile& a, const SMM::SMediaFile& b)
{
    return a.m_emftMediaFileType == b.m_emftMediaFileType && a.m_wsName == b.m_wsName &&
           a.m_wsMediaFileExtension == b.m_wsMediaFileExtension && a.m_iDeviceID == b.m_iDeviceID &&
           a.m_iVideoChannel == b.m_iVideoChannel && a.m_iAudioChannel == b.m_iAudioChannel &&
           a.m_iDuration == b.m_iDuration && a.m_wsStartingTime == b.m_wsStartingTime &&
           a.m_wsEndingTime == b.m_wsEndingTime;
}

bool SameEntry(const SMM::SRouteStatisticsEntry& a, const SMM::SRouteStatisticsEntry& b)
{
    return a.m_sAddress == b.m_sAddress && a.m_iSize == b.m_iSize;
}

template <class T, class TEqual>
bool SameList(const std::vector<T>& a, const std::vector<T>& b, TEqual equal)
{
    // The sizes are compared first because std::equal with three iterators reads as many elements
    // from b as a holds, and would run past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), equal);
}

// Covers the part that audio and video attributes have in common; the two functions below add what
// is specific to their kind.
bool SameChannel(const SMediaChannelAttributes& a, const SMediaChannelAttributes& b)
{
    return a.m_wsName == b.m_wsName && a.m_emcCodec == b.m_emcCodec && a.m_iIndex == b.m_iIndex &&
           a.m_iBitrate == b.m_iBitrate;
}

bool SameAudio(const SAudioChannelAttributes& a, const SAudioChannelAttributes& b)
{
    return SameChannel(a, b) && a.m_iSampleRate == b.m_iSampleRate && a.m_iNumberOfChannels == b.m_iNumberOfChannels &&
           a.m_iChannelSampleSize == b.m_iChannelSampleSize;
}

bool SameVideo(const SVideoChannelAttributes& a, const SVideoChannelAttributes& b)
{
    return SameChannel(a, b) && a.m_visImageSize.m_iWidth == b.m_visImageSize.m_iWidth &&
           a.m_visImageSize.m_iHeight == b.m_visImageSize.m_iHeight && a.m_iFrameRate == b.m_iFrameRate &&
           a.m_iRotation == b.m_iRotation && a.m_bDeinterlace == b.m_bDeinterlace;
}

// A record whose every field differs from its default, so that each bound field is seen.
SMM FullMessage()
{
    SMM m;
    // A value equal to the default would hide a lost field, because the reader's fresh record
    // would match anyway. Keep this in mind when changing any value below.
    m.m_wsMonitorsChain = L"12,4,9";
    m.m_sctMediaType = SCT_TEMPERATURE_STREAM;
    m.m_emsdMediaStreamDestination = EMSD_RECORDING;
    m.m_eshtStorageHostType = ESHT_NODE;
    m.m_eftcStorageSource = EFTC_DOWNLOADS;
    m.m_esfsFunctionalState = ESFS_READ_ONLY;
    m.m_iIndex = 3;
    m.m_iDeviceID = 1234567;
    m.m_iMonitorID = 77;
    m.m_iFreeSpaceMBytes = 20480;
    m.m_iControl = 5;
    m.m_iBitrate = 256000;
    m.m_iFrameRate = 25;
    m.m_iReceiveToken = 9001;
    m.m_iValue = -42;
    m.m_iDefaultValue = 7;
    m.m_iNumberOfSeconds = 3600;
    m.m_iSourceDeviceID = 88;
    // The next three values do not fit in 32 bits, so a narrowing on the way would show:
    // 6000000001 would come back as 1705032705. The negative timestamp also covers the sign.
    m.m_llSize = 6000000001LL;
    m.m_llNTPTime = 0x7FFFFFFF00000001LL;
    m.m_llTimestamp = -5000000000LL;
    m.m_wsName = L"Front \"door\" & <gate>";
    // This text travels in an attribute while m_wsName travels as element text, so both carry
    // special characters to cover both ways of escaping.
    m.m_wsText = L"Hello, 'world' & \"all\" <x> \x05d0\x05d1";
    m.m_wsDirectory = L"2024/05";
    m.m_wsMediaFileExtension = L"flv";
    // Shares the XML name vuz:Value with m_iValue. The message type decides which of the two is
    // bound, so their contents differ in kind.
    m.m_wsValue = L"auto";
    m.m_wsStartingTime = L"2024-05-06 07:08:09";
    m.m_wsEndingTime = L"2024-05-06 08:08:09";
    m.m_bEnable = true;
    m.m_AudioChannelAttributes.m_wsName = L"Microphone";
    m.m_AudioChannelAttributes.m_emcCodec = EMC_AAC_AUDIO;
    m.m_AudioChannelAttributes.m_iIndex = 1;
    m.m_AudioChannelAttributes.m_iBitrate = 64000;
    m.m_AudioChannelAttributes.m_iSampleRate = 8000;
    m.m_AudioChannelAttributes.m_iNumberOfChannels = 2;
    m.m_AudioChannelAttributes.m_iChannelSampleSize = 2;
    m.m_VideoChannelAttributes.m_wsName = L"Camera";
    m.m_VideoChannelAttributes.m_emcCodec = EMC_H264_VIDEO;
    // Zero is a real change here, since a fresh channel record has index -1, as the golden text of
    // the playback initialization shows.
    m.m_VideoChannelAttributes.m_iIndex = 0;
    m.m_VideoChannelAttributes.m_iBitrate = 512000;
    m.m_VideoChannelAttributes.m_visImageSize.m_iWidth = 640;
    m.m_VideoChannelAttributes.m_visImageSize.m_iHeight = 480;
    m.m_VideoChannelAttributes.m_iFrameRate = 15;
    m.m_VideoChannelAttributes.m_iRotation = 90;
    m.m_VideoChannelAttributes.m_bDeinterlace = true;
    m.m_edalDeviceAccessLevel = EDAL_LEVEL_LOCATION_AWARE;
    m.m_vMediaFiles = {MediaFile(MFT_MIXED_FILE, L"a.mp4"), MediaFile(MFT_AUDIO_FILE, L"b.wav"),
                       MediaFile(MFT_VIDEO_FILE, L"c.avi")};
    // The round trip compares complete lists, so a channel number that is not written has to hold
    // what a fresh entry holds, which is -1.
    m.m_vMediaFiles[1].m_iVideoChannel = -1; // an audio file has no video channel to travel
    m.m_vMediaFiles[2].m_iAudioChannel = -1; // nor a video file an audio channel
    // The second address contains a two-byte UTF-8 letter, which covers the conversion between
    // this narrow field and the wide text of the document.
    m.m_vRouteStatistics = {RouteEntry("10.0.0.1:12654", 1000), RouteEntry("caf\xc3\xa9.example", 2)};
    // Just the number goes into the XML text. No data pointer is set here, and the round trip
    // checks that reading the text does not produce one.
    m.m_iExtraDataSize = 5;
    return m;
}

// Turns a member name into a lambda that compares it with ==. Members that need one of the Same
// functions have their lambda written out in the table.
#define FIELD(member) [](const SMM& a, const SMM& b) { return a.member == b.member; }

// Every field a type may bind, by the names used in the table below.
struct SFieldProbe
{
    const char* m_szField;
    std::function<bool(const SMM&, const SMM&)> m_fEqual;
};

// The names are lookup keys compared as whole strings, so "@Text" and "Value[text]" must be
// spelled as in s_TypeFields, marks included. The two Value entries have different marks because
// the fields behind them differ.
const SFieldProbe s_Fields[] = {
    {"MonitorsChain", FIELD(m_wsMonitorsChain)},
    {"MediaType", FIELD(m_sctMediaType)},
    {"MediaStreamDestination", FIELD(m_emsdMediaStreamDestination)},
    {"StorageHostType", FIELD(m_eshtStorageHostType)},
    {"StorageSource", FIELD(m_eftcStorageSource)},
    {"FunctionalState", FIELD(m_esfsFunctionalState)},
    {"Index", FIELD(m_iIndex)},
    {"DeviceID", FIELD(m_iDeviceID)},
    {"MonitorID", FIELD(m_iMonitorID)},
    {"FreeSpaceMBytes", FIELD(m_iFreeSpaceMBytes)},
    {"Control", FIELD(m_iControl)},
    {"Bitrate", FIELD(m_iBitrate)},
    {"FrameRate", FIELD(m_iFrameRate)},
    {"ReceiveToken", FIELD(m_iReceiveToken)},
    {"Value[int]", FIELD(m_iValue)},
    {"DefaultValue", FIELD(m_iDefaultValue)},
    {"NumberOfSeconds", FIELD(m_iNumberOfSeconds)},
    {"SourceDeviceID", FIELD(m_iSourceDeviceID)},
    {"Size", FIELD(m_llSize)},
    {"@NTPTime", FIELD(m_llNTPTime)},
    {"@Timestamp", FIELD(m_llTimestamp)},
    {"Name", FIELD(m_wsName)},
    {"@Text", FIELD(m_wsText)},
    {"Directory", FIELD(m_wsDirectory)},
    {"MediaFileExtension", FIELD(m_wsMediaFileExtension)},
    {"Value[text]", FIELD(m_wsValue)},
    {"StartingTime", FIELD(m_wsStartingTime)},
    {"EndingTime", FIELD(m_wsEndingTime)},
    {"Enable", FIELD(m_bEnable)},
    {"AudioChannel",
     [](const SMM& a, const SMM& b) { return SameAudio(a.m_AudioChannelAttributes, b.m_AudioChannelAttributes); }},
    {"VideoChannel",
     [](const SMM& a, const SMM& b) { return SameVideo(a.m_VideoChannelAttributes, b.m_VideoChannelAttributes); }},
    {"DeviceAccessLevel", FIELD(m_edalDeviceAccessLevel)},
    {"MediaFilesList",
     [](const SMM& a, const SMM& b) { return SameList(a.m_vMediaFiles, b.m_vMediaFiles, SameFile); }},
    {"RouteStatistics",
     [](const SMM& a, const SMM& b) { return SameList(a.m_vRouteStatistics, b.m_vRouteStatistics, SameEntry); }},
    {"DataSize", FIELD(m_iExtraDataSize)},
};

// XML names that bind a field known by another name.
struct SAlias
{
    const char* m_szName;
    const char* m_szField;
};
// As an attribute, Size is the size of the extra data; as a child element it is m_llSize. The "@"
// in the last alias keeps the two apart.
const SAlias s_Aliases[] = {
    {"PlaybackIndex", "Index"},
    {"Time", "StartingTime"},
    {"@Size", "DataSize"},
};

// Tries the aliases first and then the field names themselves, so "Time" leads to the StartingTime
// probe. An unknown name fails the running test without stopping it, and the key returned matches
// no probe.
const char* FieldOf(const std::string& name)
{
    for (const SAlias& alias : s_Aliases)
        if (name == alias.m_szName)
            return alias.m_szField;
    for (const SFieldProbe& probe : s_Fields)
        if (name == probe.m_szField)
            return probe.m_szField;
    ADD_FAILURE() << "no field for " << name;
    return "";
}

// Each type with its name and the XML names it binds after "vuz:Type", in writing order: "@"
// marks an attribute of the message element, brackets say which field a name binds.
struct STypeFields
{
    SMM::EMessageType m_emtType;
    const wchar_t* m_szName;
    // Children must be written in this order, while attributes are compared as a set. "DeviceID
    // @Text" stands for the child vuz:DeviceID and the attribute vuz:Text, in addition to
    // vuz:Type.
    const char* m_szNames;
};

// The round trip test expects 35 different types numbered 1 to 35, so a new type needs a row here
// and a new limit there. A row without names describes a message that consists of its vuz:Type
// attribute alone.
const STypeFields s_TypeFields[] = {
    {SMM::MT_SET_MONITOR_ID, L"Set Monitor ID", "MonitorID"},
    {SMM::MT_DEVICE_DISCONNECTION, L"Device Disconnection", "DeviceID"},
    {SMM::MT_DEVICE_TEXT_MESSAGE, L"Device Text Message", "DeviceID @Text"},
    {SMM::MT_MONITOR_TEXT_MESSAGE, L"Monitor Text Message", "MonitorsChain @Text"},
    {SMM::MT_SET_STREAM_HEADER, L"Set Stream Header", "DeviceID MediaType Index DataSize"},
    {SMM::MT_SET_MP4_STREAM_HEADER, L"Set MP4 Stream Header", "DeviceID MediaType Index DataSize"},
    {SMM::MT_PACKET, L"Packet", "@Size"},
    {SMM::MT_MEDIA_FILES_LIST, L"Media Files List",
     "DeviceID MonitorsChain Directory FreeSpaceMBytes ReceiveToken StorageHostType StorageSource MediaFilesList"},
    {SMM::MT_PLAYBACK_INITIALIZATION, L"Playback Initialization",
     "DeviceID MonitorsChain PlaybackIndex Directory Name Size MediaFileExtension DataSize StartingTime EndingTime "
     "NumberOfSeconds StorageHostType StorageSource AudioChannel VideoChannel"},
    {SMM::MT_NODE_CONNECTION, L"Node Connection", ""},
    {SMM::MT_NODE_DISCONNECTION, L"Node Disconnection", ""},
    {SMM::MT_DEVICE_ACCESS_LEVEL, L"Device Access Level", "DeviceID DeviceAccessLevel"},
    {SMM::MT_DIAGNOSTIC_INFORMATION, L"Diagnostic Information", "DeviceID MonitorsChain Index DataSize"},
    {SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, L"Channel Control Value Change",
     "DeviceID MediaType Index Control Value[text]"},
    {SMM::MT_CHANNEL_RATES_CHANGE, L"Channel Rates Change",
     "DeviceID MediaType Index MediaStreamDestination Bitrate FrameRate"},
    {SMM::MT_WEB_CONTENT, L"Web Content", "DeviceID MonitorsChain ReceiveToken @Text DataSize"},
    {SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, L"Dynamic Input Port Definition",
     "DeviceID Name Index Value[int] DefaultValue"},
    {SMM::MT_DYNAMIC_OUTPUT_PORT_DEFINITION, L"Dynamic Output Port Definition", "DeviceID Name Index Value[int]"},
    {SMM::MT_DYNAMIC_INPUT_PORT_REMOVED, L"Dynamic Input Port Removed", "DeviceID Name Index"},
    {SMM::MT_DYNAMIC_OUTPUT_PORT_REMOVED, L"Dynamic Output Port Removed", "DeviceID Name Index"},
    {SMM::MT_DYNAMIC_TEMPERATURE_READING, L"Dynamic Temperature Reading", "DeviceID Name Index Value[int]"},
    {SMM::MT_DYNAMIC_TEMPERATURE_READING_REMOVED, L"Dynamic Temperature Reading Removed", "DeviceID Name Index"},
    {SMM::MT_CALL_RESPONSE, L"Call Response", "DeviceID MonitorsChain Enable"},
    {SMM::MT_DEVICE_TIMESTAMP_SYNC, L"Device Timestamp Sync", "DeviceID @NTPTime @Timestamp"},
    {SMM::MT_ENCODER_CONTROL_VALUE_CHANGE, L"Encoder Control Value Change",
     "DeviceID MediaType MediaStreamDestination Index Control Value[text]"},
    {SMM::MT_NEW_MEDIA_SECTION, L"New Media Section",
     "MonitorsChain StorageHostType StorageSource DeviceID Index Time Directory Name MediaFileExtension"},
    {SMM::MT_MEDIA_SECTION_NOT_FOUND, L"Media Section Not Found",
     "MonitorsChain StorageHostType StorageSource DeviceID Index"},
    {SMM::MT_ABSTRACT_PLAYBACK_NOT_FOUND, L"Abstract Playback Not Found",
     "MonitorsChain StorageHostType StorageSource DeviceID Index StartingTime NumberOfSeconds SourceDeviceID"},
    {SMM::MT_DEVICE_GEOFENCES, L"Device Geo-fences", "DeviceID DataSize"},
    {SMM::MT_DEVICE_COMMAND_REJECTED, L"Device Command Rejected", "MonitorsChain Value[text]"},
    {SMM::MT_DEVICE_STORAGE_CONDITIONS, L"Device Storage Conditions", "DeviceID Size FunctionalState"},
    {SMM::MT_DEVICE_ROUTING_STATISTICS, L"Device Routing Statistics", "DeviceID RouteStatistics"},
    {SMM::MT_CLIENT_CONNECTED, L"Client Connected", "DeviceID Index MonitorsChain ReceiveToken"},
    {SMM::MT_CLIENT_DISCONNECTED, L"Client Disconnected", "DeviceID Index MonitorsChain ReceiveToken"},
    {SMM::MT_CLIENT_DATA, L"Client Data", "DeviceID Index MonitorsChain ReceiveToken DataSize"},
};

// Stream extraction skips runs of blanks, so a row without names yields an empty list and joined
// string literals need just one blank between them.
std::vector<std::string> Words(const char* text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::wstring XMLName(const std::string& word)
{
    // Removes the table's marks: "@Text" becomes vuz:Text and "Value[int]" becomes vuz:Value.
    // Without a bracket find returns npos, and substr then keeps the whole name.
    std::string name = word.substr(word[0] == '@' ? 1 : 0);
    name = name.substr(0, name.find('['));
    return L"vuz:" + std::wstring(name.begin(), name.end());
}

// The attribute names of an element, from its written form.
std::set<std::wstring> AttributeNames(const CEasyXMLNode& element)
{
    std::wstring text;
    // Works on the written attributes because a lookup by name could confirm the expected ones but
    // would not reveal an unexpected one.
    element.GetAttributesTextWithoutNS(text);
    std::set<std::wstring> names;
    size_t position = 0;
    // Each round takes a name up to =" and then jumps behind the closing quote. In vuz:Size="5"
    // vuz:Type="Packet" the first name ends at 8, the quote closes at 11 and the search goes on at
    // 12. It relies on quotes inside values being escaped.
    while ((position = text.find_first_not_of(L' ', position)) != std::wstring::npos)
    {
        size_t equals = text.find(L"=\"", position);
        // Text that does not have the expected form ends the loop, so the names found so far are
        // returned and the comparison in the test shows the difference.
        if (equals == std::wstring::npos)
            break;
        names.insert(text.substr(position, equals - position));
        size_t close = text.find(L'"', equals + 2);
        if (close == std::wstring::npos)
            break;
        position = close + 1;
    }
    return names;
}

TEST(MonitorMessage, EveryTypeRoundTripsItsOwnFields)
{
    std::set<int> typesSeen;
    for (const STypeFields& row : s_TypeFields)
    {
        typesSeen.insert(row.m_emtType);
        // The complete record is used for each type, so a field written by a type that does not
        // bind it appears as an extra child or attribute.
        SMM written = FullMessage();
        written.m_emtType = row.m_emtType;
        std::string text = MessageText(written);
        SCOPED_TRACE(text);

        // The children and attributes written, in order.
        std::vector<std::wstring> expectedChildren, children;
        // The type attribute is expected in each row, which is why the table does not list it.
        std::set<std::wstring> expectedAttributes = {L"vuz:Type"};
        std::set<std::string> bound;
        for (const std::string& word : Words(row.m_szNames))
        {
            // Stores the field's key rather than the XML name, so an alias such as PlaybackIndex
            // marks the Index probe as bound.
            bound.insert(FieldOf(word));
            if (word[0] == '@')
                expectedAttributes.insert(XMLName(word));
            else
                expectedChildren.push_back(XMLName(word));
        }
        CEasyXML document;
        CEasyXMLNode root;
        ASSERT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root));
        CEasyXMLNode element = root.GetFirstChild();
        for (CEasyXMLNode child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            std::wstring name;
            child.GetName(name);
            children.push_back(name);
        }
        // Comparing vectors checks the order of the children and any repetition; the sets below
        // check only which attributes are present.
        EXPECT_EQ(children, expectedChildren);
        EXPECT_EQ(AttributeNames(element), expectedAttributes);
        std::wstring type;
        EXPECT_TRUE(element.GetAttributeValue(L"vuz:Type", type));
        EXPECT_EQ(type, row.m_szName);

        // Read into a fresh record: the type's fields arrive, all others keep their defaults.
        SMM read;
        read.FromXML(element);
        // Serves as the reference for unbound fields, so the test does not repeat the default
        // values.
        const SMM fresh;
        EXPECT_EQ(read.m_emtType, row.m_emtType);
        for (const SFieldProbe& probe : s_Fields)
        {
            // Catches a value that lands in the wrong field as well as a lost one. For Dynamic
            // Temperature Reading, vuz:Value must give m_iValue -42 while m_wsValue stays as in a
            // fresh record.
            if (bound.count(probe.m_szField))
                EXPECT_TRUE(probe.m_fEqual(read, written)) << probe.m_szField << " not read back";
            else
                EXPECT_TRUE(probe.m_fEqual(read, fresh)) << probe.m_szField << " read but not bound";
        }
        // Neither the data pointer nor the header flag is part of the XML, so reading must leave
        // both at their defaults.
        EXPECT_EQ(read.m_pExtraData, nullptr);
        EXPECT_FALSE(read.m_bStreamHeaderReceived);
        EXPECT_EQ(MessageText(read), text);
    }
    // Together these three checks prove that the table has no gap: 35 different whole numbers with
    // 1 as the smallest and 35 as the largest must be exactly 1 to 35. A row repeated by mistake
    // would lower the count.
    EXPECT_EQ(typesSeen.size(), 35u);
    EXPECT_EQ(*typesSeen.begin(), 1);
    EXPECT_EQ(*typesSeen.rbegin(), 35);
}

TEST(MonitorMessage, GoldenTexts)
{
    struct SCase
    {
        const char* m_szCase;
        // Changes a fresh record, so whatever a case does not set appears in the expected text
        // with its default value.
        std::function<void(SMM&)> m_fFill;
        const char* m_szElement;
    };
    // Attributes stand in alphabetical order here, such as vuz:Size before vuz:Type, while
    // children follow the binding order. A record whose type has no name gives a bare element,
    // even when a device ID is set as in the case with 36.
    const SCase cases[] = {
        {"fresh record", [](SMM&) {}, "<vuz:MonitorCommand/>"},
        {"type without a name", [](SMM& m) { m.m_emtType = static_cast<SMM::EMessageType>(36); m.m_iDeviceID = 4; },
         "<vuz:MonitorCommand/>"},
        {"node connection", [](SMM& m) { m.m_emtType = SMM::MT_NODE_CONNECTION; m.m_iDeviceID = 4; },
         "<vuz:MonitorCommand vuz:Type=\"Node Connection\"/>"},
        {"packet",
         [](SMM& m) {
             m.m_emtType = SMM::MT_PACKET;
             m.m_iExtraDataSize = 300;
         },
         "<vuz:MonitorCommand vuz:Size=\"300\" vuz:Type=\"Packet\"/>"},
        {"device text message",
         [](SMM& m) {
             m.m_emtType = SMM::MT_DEVICE_TEXT_MESSAGE;
             m.m_iDeviceID = 17;
             // The five characters with an XML entity are all present, and the expected attribute
             // escapes > and the apostrophe too.
             m.m_wsText = L"a<b & \"c\" 'd'>";
         },
         "<vuz:MonitorCommand vuz:Text=\"a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;\" "
         "vuz:Type=\"Device Text Message\"><vuz:DeviceID>17</vuz:DeviceID></vuz:MonitorCommand>"},
        {"media files list",
         [](SMM& m) {
             m.m_emtType = SMM::MT_MEDIA_FILES_LIST;
             m.m_iDeviceID = 5;
             m.m_wsMonitorsChain = L"3,1";
             m.m_wsDirectory = L"2024_05_06";
             m.m_iFreeSpaceMBytes = 1024;
             m.m_iReceiveToken = 8;
             SMM::SMediaFile video = MediaFile(MFT_VIDEO_FILE, L"07-00.mp4");
             // Holds the same device, times and channels as the video entry, yet only its type and
             // name are expected. The video entry in turn leaves out its audio channel 2.
             SMM::SMediaFile folder = MediaFile(MFT_FILES_FOLDER, L"old");
             m.m_vMediaFiles = {video, folder};
         },
         "<vuz:MonitorCommand vuz:Type=\"Media Files List\"><vuz:DeviceID>5</vuz:DeviceID>"
         "<vuz:MonitorsChain>3,1</vuz:MonitorsChain><vuz:Directory>2024_05_06</vuz:Directory>"
         "<vuz:FreeSpaceMBytes>1024</vuz:FreeSpaceMBytes><vuz:ReceiveToken>8</vuz:ReceiveToken>"
         "<vuz:StorageHostType>Device</vuz:StorageHostType><vuz:StorageSource>Recording</vuz:StorageSource>"
         "<vuz:MediaFilesList><vuz:MediaFile vuz:DeviceID=\"9\" vuz:Duration=\"600\" "
         "vuz:EndingTime=\"2024-05-06 07:10:00\" vuz:MediaFileExtension=\"mp4\" vuz:MediaType=\"Video File\" "
         "vuz:Name=\"07-00.mp4\" vuz:StartingTime=\"2024-05-06 07:00:00\" vuz:VideoChannel=\"1\"/>"
         "<vuz:MediaFile vuz:MediaType=\"Files Folder\" vuz:Name=\"old\"/></vuz:MediaFilesList>"
         "</vuz:MonitorCommand>"},
        {"empty media files list keeps its container",
         [](SMM& m) {
             m.m_emtType = SMM::MT_MEDIA_FILES_LIST;
             // Undefined is itself a name and is written as text, in contrast to the next value,
             // whose element is missing from the output.
             m.m_eshtStorageHostType = ESHT_UNDEFINED;
             m.m_eftcStorageSource = static_cast<EFileTransferCategory>(9); // no name: not written
         },
         "<vuz:MonitorCommand vuz:Type=\"Media Files List\"><vuz:DeviceID>0</vuz:DeviceID>"
         "<vuz:MonitorsChain/><vuz:Directory/><vuz:FreeSpaceMBytes>0</vuz:FreeSpaceMBytes>"
         "<vuz:ReceiveToken>0</vuz:ReceiveToken><vuz:StorageHostType>Undefined</vuz:StorageHostType>"
         "<vuz:MediaFilesList/></vuz:MonitorCommand>"},
        {"playback initialization",
         [](SMM& m) {
             m.m_emtType = SMM::MT_PLAYBACK_INITIALIZATION;
             m.m_iDeviceID = 2;
             m.m_wsMonitorsChain = L"6";
             // Written as vuz:PlaybackIndex for this type, whereas other types write the same
             // field as vuz:Index.
             m.m_iIndex = 4;
             m.m_wsName = L"x.mp4";
             // This is 2 to the power of 32, so a size cut to 32 bits would be written as 0.
             m.m_llSize = 4294967296LL;
             m.m_iExtraDataSize = 12;
             m.m_iNumberOfSeconds = 60;
             m.m_eshtStorageHostType = ESHT_NODE;
         },
         "<vuz:MonitorCommand vuz:Type=\"Playback Initialization\"><vuz:DeviceID>2</vuz:DeviceID>"
         "<vuz:MonitorsChain>6</vuz:MonitorsChain><vuz:PlaybackIndex>4</vuz:PlaybackIndex><vuz:Directory/>"
         "<vuz:Name>x.mp4</vuz:Name><vuz:Size>4294967296</vuz:Size><vuz:MediaFileExtension/>"
         "<vuz:DataSize>12</vuz:DataSize><vuz:StartingTime/><vuz:EndingTime/>"
         "<vuz:NumberOfSeconds>60</vuz:NumberOfSeconds><vuz:StorageHostType>Node</vuz:StorageHostType>"
         "<vuz:StorageSource>Recording</vuz:StorageSource>"
         "<vuz:AudioChannel vuz:Index=\"-1\"><vuz:Name/><vuz:Bitrate>0</vuz:Bitrate>"
         "<vuz:CompressionAlgorithm>Undefined</vuz:CompressionAlgorithm><vuz:SampleRate>0</vuz:SampleRate>"
         "<vuz:NumberOfChannels>0</vuz:NumberOfChannels><vuz:ChannelSampleSize>0</vuz:ChannelSampleSize>"
         "</vuz:AudioChannel>"
         "<vuz:VideoChannel vuz:Index=\"-1\" vuz:Rotation=\"0\"><vuz:Name/><vuz:Bitrate>0</vuz:Bitrate>"
         "<vuz:CompressionAlgorithm>Undefined</vuz:CompressionAlgorithm>"
         "<vuz:ImageSize vuz:Height=\"0\" vuz:Width=\"0\"/><vuz:FrameRate>0</vuz:FrameRate>"
         "<vuz:Deinterlace>False</vuz:Deinterlace></vuz:VideoChannel></vuz:MonitorCommand>"},
        {"device access level",
         [](SMM& m) {
             m.m_emtType = SMM::MT_DEVICE_ACCESS_LEVEL;
             m.m_iDeviceID = 11;
             m.m_edalDeviceAccessLevel = EDAL_LEVEL_ADMINISTRATIVE;
         },
         "<vuz:MonitorCommand vuz:Type=\"Device Access Level\"><vuz:DeviceID>11</vuz:DeviceID>"
         "<vuz:DeviceAccessLevel>Administrative</vuz:DeviceAccessLevel></vuz:MonitorCommand>"},
        {"timestamp sync",
         [](SMM& m) {
             m.m_emtType = SMM::MT_DEVICE_TIMESTAMP_SYNC;
             m.m_iDeviceID = 3;
             // The attribute carries the signed reading of the bits: 16045690984833335023 minus 2
             // to the power of 64 is -2401053088876216593.
             m.m_llNTPTime = static_cast<long long>(16045690984833335023ULL); // negative as 64-bit signed
             m.m_llTimestamp = 123456789012LL;
         },
         "<vuz:MonitorCommand vuz:NTPTime=\"-2401053088876216593\" vuz:Timestamp=\"123456789012\" "
         "vuz:Type=\"Device Timestamp Sync\"><vuz:DeviceID>3</vuz:DeviceID></vuz:MonitorCommand>"},
        {"routing statistics",
         [](SMM& m) {
             m.m_emtType = SMM::MT_DEVICE_ROUTING_STATISTICS;
             m.m_iDeviceID = 3;
             // The second entry shows that addresses are escaped like other attributes and that a
             // size of 0 is still written.
             m.m_vRouteStatistics = {RouteEntry("192.168.1.2:5000", 4096), RouteEntry("a&b\"", 0)};
         },
         "<vuz:MonitorCommand vuz:Type=\"Device Routing Statistics\"><vuz:DeviceID>3</vuz:DeviceID>"
         "<vuz:RouteStatistics><vuz:Entry vuz:Address=\"192.168.1.2:5000\" vuz:Size=\"4096\"/>"
         "<vuz:Entry vuz:Address=\"a&amp;b&quot;\" vuz:Size=\"0\"/></vuz:RouteStatistics></vuz:MonitorCommand>"},
        {"storage conditions",
         [](SMM& m) {
             m.m_emtType = SMM::MT_DEVICE_STORAGE_CONDITIONS;
             m.m_iDeviceID = 3;
             m.m_llSize = 31914983424LL;
             m.m_esfsFunctionalState = ESFS_FULL;
         },
         "<vuz:MonitorCommand vuz:Type=\"Device Storage Conditions\"><vuz:DeviceID>3</vuz:DeviceID>"
         "<vuz:Size>31914983424</vuz:Size><vuz:FunctionalState>Full</vuz:FunctionalState></vuz:MonitorCommand>"},
    };
    for (const SCase& c : cases)
    {
        // A new record for each case keeps fields set by one fill function out of the next
        // expected text.
        SMM message;
        c.m_fFill(message);
        EXPECT_EQ(MessageText(message), Envelope(c.m_szElement)) << c.m_szCase;
    }
}

TEST(MonitorMessage, AttributeEscapesRoundTrip)
{
    // The row starting with &amp; needs its ampersand escaped again, or it would come back as a
    // bare &. XML readers may turn a raw tab or line break in an attribute into a blank, so the
    // row with control characters shows whether these survive the trip.
    const wchar_t* texts[] = {
        L"",
        L"&amp; is not an escape here",
        L"<tag attr=\"v\" other='w'>",
        L"  leading and trailing  ",
        L"tab\tnew line\ncarriage return\r",
        L"\x05e9\x05dc\x05d5\x05dd \x00e9\x20ac \U0001F600",
        L"]]> --> <!-- &#65;",
    };
    for (const wchar_t* text : texts)
    {
        // These are the three types that bind m_wsText, so the same texts pass through each of
        // them.
        for (SMM::EMessageType type : {SMM::MT_DEVICE_TEXT_MESSAGE, SMM::MT_MONITOR_TEXT_MESSAGE, SMM::MT_WEB_CONTENT})
        {
            SMM written;
            written.m_emtType = type;
            written.m_wsText = text;
            std::string message = MessageText(written);
            SCOPED_TRACE(message);
            EXPECT_EQ(ReadMessage(message).m_wsText, text);
        }
        SMM routing;
        routing.m_emtType = SMM::MT_DEVICE_ROUTING_STATISTICS;
        // The same text goes through a second attribute whose field is a narrow string, which adds
        // the conversion to and from wide text.
        routing.m_vRouteStatistics = {RouteEntry(mu::WideStringToNarrow(text).c_str(), 1)};
        SMM read = ReadMessage(MessageText(routing));
        // Stops the test if the entry is missing, because the next line indexes the list.
        ASSERT_EQ(read.m_vRouteStatistics.size(), 1u);
        EXPECT_EQ(read.m_vRouteStatistics[0].m_sAddress, routing.m_vRouteStatistics[0].m_sAddress);
    }
}

TEST(MonitorMessage, MediaFilesReading)
{
    SMM start;
    // The old entry would remain in the result if the reader appended to the list instead of
    // rebuilding it.
    start.m_vMediaFiles = {MediaFile(MFT_AUDIO_FILE, L"stale")};

    // Without the container the list ends up empty.
    SMM read = ReadMessage(Envelope("<vuz:MonitorCommand vuz:Type=\"Media Files List\"><vuz:DeviceID>4</vuz:DeviceID>"
                                    "</vuz:MonitorCommand>"),
                           start);
    EXPECT_EQ(read.m_iDeviceID, 4);
    EXPECT_TRUE(read.m_vMediaFiles.empty());

    // Items are read in order; a folder takes only name and type, an unknown type name leaves
    // the entry's type and so only its name is read; other elements in the list are skipped.
    read = ReadMessage(
        Envelope("<vuz:MonitorCommand vuz:Type=\"Media Files List\"><vuz:MediaFilesList>"
                 "<vuz:MediaFile vuz:Name=\"v\" vuz:MediaType=\"Video File\" vuz:DeviceID=\"9\" "
                 "vuz:VideoChannel=\"2\" vuz:AudioChannel=\"3\" vuz:Duration=\"10\" vuz:StartingTime=\"s\" "
                 "vuz:EndingTime=\"e\" vuz:MediaFileExtension=\"avi\"/>"
                 "<vuz:Other vuz:Name=\"skipped\"/>"
                 "<vuz:MediaFile vuz:Name=\"f\" vuz:MediaType=\"Files Folder\" vuz:DeviceID=\"9\" "
                 "vuz:Duration=\"10\"/>"
                 "<vuz:MediaFile vuz:Name=\"u\" vuz:MediaType=\"video file\" vuz:DeviceID=\"9\"/>"
                 "<vuz:MediaFile vuz:MediaType=\"Mixed File\" vuz:VideoChannel=\"4\" vuz:AudioChannel=\"5\"/>"
                 "</vuz:MediaFilesList></vuz:MonitorCommand>"),
        start);
    // The XML has five elements in the list; vuz:Other is skipped, and the index of the others
    // follows their order among the vuz:MediaFile elements.
    ASSERT_EQ(read.m_vMediaFiles.size(), 4u);
    // The expected entries start from defaults, so SameFile also proves that nothing unexpected
    // was taken over, such as the audio channel 3 given for this video file.
    SMM::SMediaFile video;
    video.m_emftMediaFileType = MFT_VIDEO_FILE;
    video.m_wsName = L"v";
    video.m_iDeviceID = 9;
    video.m_iVideoChannel = 2; // the audio channel of a video file is not read
    video.m_iDuration = 10;
    video.m_wsStartingTime = L"s";
    video.m_wsEndingTime = L"e";
    video.m_wsMediaFileExtension = L"avi";
    EXPECT_TRUE(SameFile(read.m_vMediaFiles[0], video));
    // The XML gives this folder a device ID of 9 and a duration of 10, and both must be ignored.
    SMM::SMediaFile folder;
    folder.m_emftMediaFileType = MFT_FILES_FOLDER;
    folder.m_wsName = L"f";
    EXPECT_TRUE(SameFile(read.m_vMediaFiles[1], folder));
    // "video file" differs from the known name only in case, so this entry also shows that type
    // names are matched exactly.
    SMM::SMediaFile unknown;
    unknown.m_wsName = L"u";
    EXPECT_TRUE(SameFile(read.m_vMediaFiles[2], unknown));
    // A mixed file binds both channels, unlike the video file above, and reads them although the
    // name is absent.
    EXPECT_EQ(read.m_vMediaFiles[3].m_emftMediaFileType, MFT_MIXED_FILE);
    EXPECT_EQ(read.m_vMediaFiles[3].m_iVideoChannel, 4);
    EXPECT_EQ(read.m_vMediaFiles[3].m_iAudioChannel, 5);

    // A type without a name is written without "vuz:MediaType" and binds only the name.
    SMM written;
    written.m_emtType = SMM::MT_MEDIA_FILES_LIST;
    // The helper fills in device, times and channels, so the short element expected below shows
    // that they are left out for a type without a name.
    written.m_vMediaFiles = {MediaFile(static_cast<EMediaFileType>(11), L"n")};
    std::string text = MessageText(written);
    EXPECT_NE(text.find("<vuz:MediaFile vuz:Name=\"n\"/>"), std::string::npos) << text;
}

TEST(MonitorMessage, ReadingKeepsWhatIsAbsent)
{
    // Each field gets a value that the XML below does not use, so a kept field can be told from
    // one that was read.
    SMM start;
    start.m_emtType = SMM::MT_DEVICE_DISCONNECTION;
    start.m_llNTPTime = 111;
    start.m_llTimestamp = 222;
    start.m_iDeviceID = 1;

    // Device Timestamp Sync without "vuz:NTPTime".
    SMM read = ReadMessage(Envelope("<vuz:MonitorCommand vuz:Type=\"Device Timestamp Sync\" vuz:Timestamp=\"333\">"
                                    "<vuz:DeviceID>2</vuz:DeviceID></vuz:MonitorCommand>"),
                           start);
    // The type attribute replaces the earlier type first, and the fields bound afterwards are
    // those of the new type.
    EXPECT_EQ(read.m_emtType, SMM::MT_DEVICE_TIMESTAMP_SYNC);
    EXPECT_EQ(read.m_llNTPTime, 111);
    EXPECT_EQ(read.m_llTimestamp, 333);
    EXPECT_EQ(read.m_iDeviceID, 2);

    // An unknown type name leaves the type, whose fields are then bound.
    read = ReadMessage(Envelope("<vuz:MonitorCommand vuz:Type=\"device disconnection\" vuz:NTPTime=\"5\">"
                                "<vuz:DeviceID>8</vuz:DeviceID></vuz:MonitorCommand>"),
                       start);
    // The name differs in case and is not recognised, so the record's own type decides what is
    // bound. That type binds the device ID, which becomes 8, but not vuz:NTPTime, so 111 stays
    // although the XML says 5.
    EXPECT_EQ(read.m_emtType, SMM::MT_DEVICE_DISCONNECTION);
    EXPECT_EQ(read.m_iDeviceID, 8);
    EXPECT_EQ(read.m_llNTPTime, 111);

    // Without a type nothing is read.
    read = ReadMessage(Envelope("<vuz:MonitorCommand><vuz:DeviceID>8</vuz:DeviceID></vuz:MonitorCommand>"));
    // This read starts from a default record, so there is no earlier type to fall back on and the
    // device ID 8 in the XML is ignored.
    EXPECT_EQ(read.m_emtType, SMM::MT_NONE);
    EXPECT_EQ(read.m_iDeviceID, 0);

    // Unknown enumeration names leave their fields; a missing channel element leaves its record.
    SMM playback;
    playback.m_emtType = SMM::MT_PLAYBACK_INITIALIZATION;
    playback.m_eshtStorageHostType = ESHT_MONITOR;
    playback.m_AudioChannelAttributes.m_iSampleRate = 16000;
    playback.m_VideoChannelAttributes.m_iFrameRate = 30;
    read = ReadMessage(Envelope("<vuz:MonitorCommand vuz:Type=\"Playback Initialization\">"
                                "<vuz:StorageHostType>Moon</vuz:StorageHostType>"
                                "<vuz:VideoChannel><vuz:FrameRate>12</vuz:FrameRate></vuz:VideoChannel>"
                                "</vuz:MonitorCommand>"),
                       playback);
    // "Moon" is no known host type, so the earlier value survives instead of being reset to a
    // default.
    EXPECT_EQ(read.m_eshtStorageHostType, ESHT_MONITOR);
    EXPECT_EQ(read.m_AudioChannelAttributes.m_iSampleRate, 16000);
    // The channel element is present with a single child, which is enough to replace 30 by 12. The
    // absent audio element leaves its 16000 alone.
    EXPECT_EQ(read.m_VideoChannelAttributes.m_iFrameRate, 12);

    // The routing statistics are rebuilt: an absent container empties them.
    SMM routing;
    routing.m_emtType = SMM::MT_DEVICE_ROUTING_STATISTICS;
    routing.m_vRouteStatistics = {RouteEntry("x", 1)};
    read = ReadMessage(Envelope("<vuz:MonitorCommand vuz:Type=\"Device Routing Statistics\"/>"), routing);
    // Lists behave differently from the channel records above: what was there before is dropped
    // even when the XML says nothing about it.
    EXPECT_TRUE(read.m_vRouteStatistics.empty());
}

TEST(MonitorMessage, RemoveFirstMonitorFromChain)
{
    struct SCase
    {
        const wchar_t* m_szChain;
        int m_iResult;
        const wchar_t* m_szRest;
        bool m_bLastOne;
    };
    // The result is the number before the first comma, and the last-one flag tells whether a comma
    // was missing. "7," therefore leaves an empty rest but is not the last one. Text that is no
    // number counts as 0, and a number too large for an int ends at 2147483647.
    const SCase cases[] = {
        {L"5,8", 5, L"8", false},
        {L"8", 8, L"", true},
        {L"", 0, L"", true},
        {L"12,4,9", 12, L"4,9", false},
        {L"7,", 7, L"", false},
        {L"x,3", 0, L"3", false},
        {L"99999999999,1", 2147483647, L"1", false},
    };
    for (const SCase& c : cases)
    {
        SMM message;
        message.m_wsMonitorsChain = c.m_szChain;
        // Starts as the opposite of the expected value, so the call must really set the flag in
        // both directions.
        bool lastOne = !c.m_bLastOne;
        EXPECT_EQ(message.RemoveFirstMonitorFromChain(lastOne), c.m_iResult);
        EXPECT_EQ(message.m_wsMonitorsChain, c.m_szRest);
        EXPECT_EQ(lastOne, c.m_bLastOne);
    }
}

TEST(MonitorMessage, ExtraBinaryDataTravelsBehindTheText)
{
    SMM message;
    EXPECT_EQ(message.GetXMLMessageType(), 10);
    void** data = nullptr;
    EXPECT_EQ(message.GetExtraBinaryData(&data), 0);
    // The record hands out the address of its own pointer member even when the size is 0, so a
    // caller can store a pointer in the record through it.
    EXPECT_EQ(data, &message.m_pExtraData);

    // The null byte in the middle shows that the data is handled by length and not as a C string.
    char bytes[] = {'g', '\0', 'e', 'o', '!'};
    message.m_emtType = SMM::MT_DEVICE_GEOFENCES;
    message.m_iDeviceID = 6;
    // Points at a local array, which works because the record does not own its data. The array has
    // to stay alive while the message is in use.
    message.m_pExtraData = bytes;
    message.m_iExtraDataSize = sizeof(bytes);
    std::string text;
    CMemBlockPtr block;
    const char* out = nullptr;
    int length = 0;
    ASSERT_TRUE(mu::PrepareXMLMessage(message, text, block, &out, &length, nullptr));
    // One byte separates the text from the binary data, so the total is the text length plus 1
    // plus 5.
    ASSERT_EQ(length, static_cast<int>(text.size() + 1 + sizeof(bytes)));

    // The text has to be read first: it puts the size 5 into the record, and the step that
    // attaches the data is given that record, not a size of its own.
    SMM read = ReadMessage(text);
    EXPECT_EQ(read.m_iExtraDataSize, 5);
    CMemBlockPtr received;
    const char* extra = nullptr;
    // The search starts from the text length and reports where the data begins and how many bytes
    // are available there.
    int available = mu::FindXMLMessageExtraData(out, length, static_cast<int>(text.size()), &extra);
    ASSERT_TRUE(mu::ReadXMLMessageExtraData(read, extra, available, received, nullptr));
    ASSERT_NE(read.m_pExtraData, nullptr);
    // Both strings are built with the length 5, so the bytes behind the embedded null are compared
    // too.
    EXPECT_EQ(std::string(static_cast<const char*>(read.m_pExtraData), 5), std::string(bytes, 5));

    // A copy shares the pointer; neither frees it.
    SMM copy = read;
    EXPECT_EQ(copy.m_pExtraData, read.m_pExtraData);
}
} // namespace

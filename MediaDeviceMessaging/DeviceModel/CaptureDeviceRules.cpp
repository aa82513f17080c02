/*
 * Keeps the rules of one capture device as nested records, binds them to vuz: XML and gives
 * checked access to them by channel, stream index or limit name. One bSave flag drives the same
 * binding code both ways: true writes the fields out, false fills them in. The top-level record
 * builds three documents from shared sections: a full one, a remote one without stream passwords
 * and a configuration one. Optional values carry a flag bit, an enabled bool or a negative index
 * that marks them as unset and keeps them out of the XML. Setters and ApplyEvent change only the
 * record, so a document shows the change once it is written again.
 */
#include "DeviceModel/CaptureDeviceRules.h"

#include <cmath>

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/StateReport.h"
#include "Wire/CaptureDeviceEvent.h"

typedef CCaptureDeviceRules CDR;

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// The NTP server a new record names.
const wchar_t kDefaultNTPServer[] = L"pool.ntp.org";

// Fixes the namespace for elements reached through here. A caller that must know whether an
// element was present tests IsValid on the result, or looks it up with GetChildByName as the
// optional parts of SVMDChParams do.
CEasyXMLNode Child(CEasyXMLNode& node, const wchar_t* name, bool bSave)
{
    return node.SyncChild(name, NS, bSave);
}

// Binds a list of streams; a stream read without "vuz:Password" takes the password stored for
// the same stream (same name, address and user name) before the read.
template <class T>
struct SSyncStream
{
    // Not owned. It points at the copy that is local to SyncStreams, so a binder must not outlive
    // that call. With null the password lookup is skipped.
    const std::vector<T>* m_pStored;
    // Matters when saving only; the streams' SyncXML asks for the password on a read whatever this
    // says.
    bool m_bWithPassword;

    void operator()(CEasyXMLNode& child, bool bSave, T& item) const
    {
        item.SyncXML(child, bSave, m_bWithPassword);
        std::wstring password;
        // The order of the tests matters: saving ends here before the attribute is queried. An
        // attribute that is present ends the lookup too, even if its text is empty, so a sender
        // can clear a password by naming it explicitly, while leaving it out means "keep the old
        // one".
        if (bSave || !m_pStored || child.GetAttributeValue(L"vuz:Password", password))
            return;
        for (const T& stored : *m_pStored)
        {
            // All three fields must match, because the password belongs to that account at that
            // address. If a stream "Main" comes back with a new address, nothing matches and the
            // stored password is not carried over to the new destination. Position plays no part,
            // so reordered streams keep their passwords. Among duplicates the first stored one
            // wins.
            if (stored.m_wsName == item.m_wsName && stored.m_wsAddress == item.m_wsAddress &&
                stored.m_wsUserName == item.m_wsUserName)
            {
                item.m_wsPassword = stored.m_wsPassword;
                return;
            }
        }
    }
};

// Serves both stream types, which only need SyncXML with a password switch and the name, address,
// user name and password fields that the binder compares.
template <class T>
void SyncStreams(CEasyXMLNode& container, const wchar_t* itemName, bool bSave, bool bWithPassword,
                 std::vector<T>& streams)
{
    // The copy has to be taken before SyncVector runs, since the read fills the same vector and
    // the old passwords could no longer be looked up afterwards. When saving it stays empty and
    // unused.
    std::vector<T> stored;
    if (!bSave)
        stored = streams;
    SSyncStream<T> binder{&stored, bWithPassword};
    SyncVector(itemName, NS, container, bSave, streams, binder);
}

// The index equal to size is refused, and an empty vector has no valid index. The stream setters
// therefore do their own bounds test, as they accept size to mean "append".
bool IsValidIndex(int i, size_t size)
{
    return i >= 0 && static_cast<size_t>(i) < size;
}
} // namespace

// ---- nested records ----

CDR::SSMSRules::SSMSRules()
{
    Reset();
}

// Contact alarms and motion detection start switched on; the other four kinds of event stay off
// until XML or ApplyEvent turns them on.
void CDR::SSMSRules::Reset()
{
    m_bSendOnContactAlarm = true;
    m_bSendOnMotionDetection = true;
    m_bSendOnLocationEvent = false;
    m_bSendOnBatteryEvent = false;
    m_bSendOnTemperatureEvent = false;
    m_bSendOnStorageEvent = false;
    m_iMinimalTime = 60;
}

void CDR::SSMSRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode element = Child(node, L"vuz:PhoneTextMessages", bSave);
    SyncAttribute(element, L"vuz:SendOnContactAlarm", bSave, m_bSendOnContactAlarm);
    SyncAttribute(element, L"vuz:SendOnMotionDetection", bSave, m_bSendOnMotionDetection);
    SyncAttribute(element, L"vuz:SendOnLocationEvent", bSave, m_bSendOnLocationEvent);
    SyncAttribute(element, L"vuz:SendOnBatteryEvent", bSave, m_bSendOnBatteryEvent);
    SyncAttribute(element, L"vuz:SendOnTemperatureEvent", bSave, m_bSendOnTemperatureEvent);
    // This attribute name lacks the SendOn prefix of its neighbours. It is part of the XML format,
    // so changing it to match would stop existing documents from being understood.
    SyncAttribute(element, L"vuz:Storage", bSave, m_bSendOnStorageEvent);
    SyncAttribute(element, L"vuz:MinimalTime", bSave, m_iMinimalTime);
}

CDR::SLocationRules::SCentralLocation::SCentralLocation()
{
    Reset();
}

// The centre starts at latitude 0, longitude 0, which is a real position. Only m_bEnable tells
// whether a centre is in use, so coordinates must not be tested for zero instead.
void CDR::SLocationRules::SCentralLocation::Reset()
{
    m_dLatitude = 0;
    m_dLongitude = 0;
    m_iDistance = 1000;
    m_bEnable = false;
    m_bDistanceTriggerActive = false;
}

// m_bDistanceTriggerActive is left out on purpose of the binding: it is a running state that
// ApplyEvent maintains, so it is neither written nor changed by a read.
void CDR::SLocationRules::SCentralLocation::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncAttribute(node, L"vuz:Enable", bSave, m_bEnable);
    SyncAttribute(node, L"vuz:Latitude", bSave, m_dLatitude);
    SyncAttribute(node, L"vuz:Longitude", bSave, m_dLongitude);
    SyncAttribute(node, L"vuz:Distance", bSave, m_iDistance);
}

double CDR::SLocationRules::SCentralLocation::GetDistanceFromCenter(double latitude, double longitude,
                                                                   bool& inside) const
{
    const double metresPerDegree = 111120;
    double north = (latitude - m_dLatitude) * metresPerDegree;
    // The mean latitude is in degrees and std::cos expects radians, hence the factor 3.1415927 /
    // 180.
    double east = (longitude - m_dLongitude) * metresPerDegree *
                  std::cos((latitude + m_dLatitude) * 0.5 * 3.1415927 / 180);
    double distance = std::sqrt(north * north + east * east);
    // The comparison is strict: a point exactly m_iDistance away counts as outside, and with a
    // radius of 0 no point is inside.
    inside = distance < m_iDistance;
    return distance;
}

bool CDR::SLocationRules::SCentralLocation::IsFurtherFromCenter(double latitude, double longitude) const
{
    // A disabled centre never reports a device as too far away, wherever it is. Without this test
    // the default centre at 0, 0 would do so for nearly every position.
    if (!m_bEnable)
        return false;
    bool inside = false;
    GetDistanceFromCenter(latitude, longitude, inside);
    return !inside;
}

void CDR::SLocationRules::Reset()
{
    m_clCentralLocation.Reset();
}

void CDR::SLocationRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode location = Child(node, L"vuz:Location", bSave);
    CEasyXMLNode center = Child(location, L"vuz:CentralLocation", bSave);
    // When there is no valid element the central location is skipped as a whole and keeps the
    // values it had, including m_bEnable.
    if (center.IsValid())
        m_clCentralLocation.SyncXML(center, bSave);
}

CDR::SVMDChParams::SVMDChParams()
{
    Reset();
}

// No flag bit is set, so the thresholds of 5000 are mere placeholders: they are not written and
// the getters do not report them. The zone ends lie below their starts, which SetVMDRectZone would
// refuse, and port index -1 means no output port.
void CDR::SVMDChParams::Reset()
{
    m_uFlags = 0;
    m_iSpacialThreshold = 5000;
    m_iLightThreshold = 5000;
    m_optOutputPort = {-1, 1};
    m_rzRectZone = {0, -1, 0, -1};
}

// The two directions are written separately because an optional value needs its flag tested on
// saving and set on reading. Presence in the XML thus stands for the flag, and the flag word
// itself is not stored.
void CDR::SVMDChParams::SyncXML(CEasyXMLNode& node, bool bSave)
{
    if (bSave)
    {
        if (m_uFlags & SPACIAL_THRESHOLD_SET)
            SyncAttribute(node, L"vuz:MotionSpacialThreshold", true, m_iSpacialThreshold);
        if (m_uFlags & LIGHT_THRESHOLD_SET)
            SyncAttribute(node, L"vuz:MotionLightThreshold", true, m_iLightThreshold);
        if (m_uFlags & RECT_ZONE_SET)
        {
            CEasyXMLNode zone = Child(node, L"vuz:RectZone", true);
            SyncAttribute(zone, L"vuz:XStart", true, m_rzRectZone.m_iXStart);
            SyncAttribute(zone, L"vuz:XEnd", true, m_rzRectZone.m_iXEnd);
            SyncAttribute(zone, L"vuz:YStart", true, m_rzRectZone.m_iYStart);
            SyncAttribute(zone, L"vuz:YEnd", true, m_rzRectZone.m_iYEnd);
        }
        // The output port has no flag bit. Its index takes that role, so a negative index leaves
        // the whole element out, detection value included.
        if (m_optOutputPort.m_iIndex >= 0)
        {
            CEasyXMLNode port = Child(node, L"vuz:OutputPort", true);
            SyncAttribute(port, L"vuz:Index", true, m_optOutputPort.m_iIndex);
            SyncAttribute(port, L"vuz:DetectionValue", true, m_optOutputPort.m_iDetectionValue);
        }
        return;
    }
    // The bit is set only if the attribute was found, which keeps a threshold that was sent as
    // 5000 distinct from the default of 5000 that nobody asked for.
    if (node.GetAttributeValue(L"vuz:MotionSpacialThreshold", m_iSpacialThreshold))
        m_uFlags |= SPACIAL_THRESHOLD_SET;
    if (node.GetAttributeValue(L"vuz:MotionLightThreshold", m_iLightThreshold))
        m_uFlags |= LIGHT_THRESHOLD_SET;
    CEasyXMLNode zone = node.GetChildByName(L"vuz:RectZone");
    if (zone.IsValid())
    {
        // The presence of the element is enough to mark the zone as set; the range checks of
        // SetVMDRectZone are not applied to values that come from XML.
        m_uFlags |= RECT_ZONE_SET;
        zone.GetAttributeValue(L"vuz:XStart", m_rzRectZone.m_iXStart);
        zone.GetAttributeValue(L"vuz:XEnd", m_rzRectZone.m_iXEnd);
        zone.GetAttributeValue(L"vuz:YStart", m_rzRectZone.m_iYStart);
        zone.GetAttributeValue(L"vuz:YEnd", m_rzRectZone.m_iYEnd);
    }
    CEasyXMLNode port = node.GetChildByName(L"vuz:OutputPort");
    port.GetAttributeValue(L"vuz:Index", m_optOutputPort.m_iIndex);
    port.GetAttributeValue(L"vuz:DetectionValue", m_optOutputPort.m_iDetectionValue);
}

void CDR::SVisualMotionDetectionRules::Reset()
{
    m_vChannels.clear();
}

// The channel's index is its position in the list and is not stored in the element, so the order
// of the entries must be kept.
void CDR::SVisualMotionDetectionRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode detection = Child(node, L"vuz:MotionDetection", bSave);
    CEasyXMLNode list = Child(detection, L"vuz:VMDChParamsVec", bSave);
    SyncVector(L"vuz:VMDChParams", NS, list, bSave, m_vChannels);
}

CDR::SVideoChannelRules::SVideoChannelParams::SVideoChannelParams()
{
    Reset();
}

// Called by the constructor, so channels that SetNumVideoChannels adds through resize start
// without a power port and without rotation.
void CDR::SVideoChannelRules::SVideoChannelParams::Reset()
{
    m_uFlags = 0;
    m_iCameraPowerPortIndex = -1;
    m_iPowerOnPortValue = 0;
    m_iRotation = EVFRS_NO;
}

void CDR::SVideoChannelRules::SVideoChannelParams::SyncXML(CEasyXMLNode& node, bool bSave)
{
    if (bSave)
    {
        // Index and value form one setting under one bit: they are written together, and on
        // reading the value is looked at only if the index was found.
        if (m_uFlags & CAMERA_POWER_PORT_SET)
        {
            SyncAttribute(node, L"vuz:CameraPowerPortIndex", true, m_iCameraPowerPortIndex);
            SyncAttribute(node, L"vuz:PowerOnPortValue", true, m_iPowerOnPortValue);
        }
    }
    else if (node.GetAttributeValue(L"vuz:CameraPowerPortIndex", m_iCameraPowerPortIndex))
    {
        m_uFlags |= CAMERA_POWER_PORT_SET;
        node.GetAttributeValue(L"vuz:PowerOnPortValue", m_iPowerOnPortValue);
    }
    // Rotation has no flag and is bound in both directions, so EVFRS_NO is written out like any
    // other value.
    SyncAttribute(node, L"vuz:Rotation", bSave, m_iRotation);
}

void CDR::SVideoChannelRules::Reset()
{
    m_vChannels.clear();
}

void CDR::SVideoChannelRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode rules = Child(node, L"vuz:VideoChannelRules", bSave);
    CEasyXMLNode list = Child(rules, L"vuz:VideoChannels", bSave);
    SyncVector(L"vuz:VideoChannel", NS, list, bSave, m_vChannels);
}

void CDR::SAudioChannelRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode element = Child(node, L"vuz:AudioChannelRules", bSave);
    SyncXMLAttributeEnum(element, L"vuz:AudioChannelsGrouping", NS, g_AudioChannelsGrouping, bSave,
                         m_eacgAudioChannelsGrouping);
}

CDR::SMediaOutputStream::SMediaOutputStream()
{
    Reset();
}

// Channel numbers start at -1, so a new stream refers to no channel until SetMediaOutputStream or
// a read supplies one.
void CDR::SMediaOutputStream::Reset()
{
    m_bEnable = false;
    m_wsName.clear();
    m_wsAddress.clear();
    m_wsUserName.clear();
    m_wsPassword.clear();
    m_iVideoChannel = -1;
    m_iAudioChannel = -1;
    m_etlpTransportProtocol = ETLP_ANY;
}

void CDR::SMediaOutputStream::SyncXML(CEasyXMLNode& node, bool bSave, bool bWithPassword)
{
    SyncAttribute(node, L"vuz:Enable", bSave, m_bEnable);
    SyncAttribute(node, L"vuz:Name", bSave, m_wsName);
    SyncAttribute(node, L"vuz:Address", bSave, m_wsAddress);
    SyncAttribute(node, L"vuz:UserName", bSave, m_wsUserName);
    // Only writing is restricted. A read looks for the password even if bWithPassword is false,
    // and SSMSyncStream-style lookup in SyncStreams fills it in when the attribute is absent.
    if (bWithPassword || !bSave)
        SyncAttribute(node, L"vuz:Password", bSave, m_wsPassword);
    SyncAttribute(node, L"vuz:VideoChannel", bSave, m_iVideoChannel);
    SyncAttribute(node, L"vuz:AudioChannel", bSave, m_iAudioChannel);
    SyncXMLAttributeEnum(node, L"vuz:TransportProtocol", NS, g_TransportLayerProtocolEnums, bSave,
                         m_etlpTransportProtocol);
}

CDR::SMediaInputStream::SMediaInputStream()
{
    Reset();
}

// Both processing actions start as ESPA_FORWARD_AS_IS. SetMediaInputStream takes no actions, so a
// stream appended there keeps these until XML brings others.
void CDR::SMediaInputStream::Reset()
{
    m_bEnable = false;
    m_wsName.clear();
    m_wsAddress.clear();
    m_wsUserName.clear();
    m_wsPassword.clear();
    m_espaVideoProcessingAction = ESPA_FORWARD_AS_IS;
    m_espaAudioProcessingAction = ESPA_FORWARD_AS_IS;
}

void CDR::SMediaInputStream::SyncXML(CEasyXMLNode& node, bool bSave, bool bWithPassword)
{
    SyncAttribute(node, L"vuz:Enable", bSave, m_bEnable);
    SyncAttribute(node, L"vuz:Name", bSave, m_wsName);
    SyncAttribute(node, L"vuz:Address", bSave, m_wsAddress);
    SyncAttribute(node, L"vuz:UserName", bSave, m_wsUserName);
    // The same rule as for output streams: the switch can hold a password back from a written
    // document but does not stop one from being read.
    if (bWithPassword || !bSave)
        SyncAttribute(node, L"vuz:Password", bSave, m_wsPassword);
    // Unlike in an output stream, where vuz:VideoChannel is an attribute with a channel number,
    // here it is a child element that carries the processing action.
    CEasyXMLNode video = Child(node, L"vuz:VideoChannel", bSave);
    SyncXMLAttributeEnum(video, L"vuz:ProcessingAction", NS, g_StreamProcessingActions, bSave,
                         m_espaVideoProcessingAction);
    CEasyXMLNode audio = Child(node, L"vuz:AudioChannel", bSave);
    SyncXMLAttributeEnum(audio, L"vuz:ProcessingAction", NS, g_StreamProcessingActions, bSave,
                         m_espaAudioProcessingAction);
}

void CDR::SMediaStreamRules::Reset()
{
    m_vOutputStreams.clear();
    m_vInputStreams.clear();
}

void CDR::SMediaStreamRules::SyncXML(CEasyXMLNode& node, bool bSave, bool bWithPasswords)
{
    CEasyXMLNode streams = Child(node, L"vuz:MediaStreams", bSave);
    CEasyXMLNode outputs = Child(streams, L"vuz:MediaOutputStreams", bSave);
    SyncStreams(outputs, L"vuz:MediaOutputStream", bSave, bWithPasswords, m_vOutputStreams);
    CEasyXMLNode inputs = Child(streams, L"vuz:MediaInputStreams", bSave);
    SyncStreams(inputs, L"vuz:MediaInputStream", bSave, bWithPasswords, m_vInputStreams);
}

// Streams behind the removed one move down by one: after index 0 is deleted, the former stream 1
// answers to index 0. To remove several by index, go from the highest to the lowest. A bad index
// changes nothing and returns false.
bool CDR::SMediaStreamRules::DeleteMediaOutputStream(int i)
{
    if (!IsValidIndex(i, m_vOutputStreams.size()))
        return false;
    m_vOutputStreams.erase(m_vOutputStreams.begin() + i);
    return true;
}

bool CDR::SMediaStreamRules::DeleteMediaInputStream(int i)
{
    if (!IsValidIndex(i, m_vInputStreams.size()))
        return false;
    m_vInputStreams.erase(m_vInputStreams.begin() + i);
    return true;
}

void CDR::SBatteryRules::Reset()
{
    m_bEnabled = false;
    m_dMinPartialBatteryPower = 0.3;
}

void CDR::SBatteryRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    // The element is requested even when the limit is disabled; it then carries no MinPartialPower
    // attribute, which is how the reader learns that the limit is off.
    CEasyXMLNode element = Child(node, L"vuz:Battery", bSave);
    if (bSave)
    {
        if (m_bEnabled)
            SyncAttribute(element, L"vuz:MinPartialPower", true, m_dMinPartialBatteryPower);
        return;
    }
    // The flag is assigned, not just raised, so a document without the attribute switches off a
    // limit that was enabled before.
    m_bEnabled = element.GetAttributeValue(L"vuz:MinPartialPower", m_dMinPartialBatteryPower);
}

// Both limits are 0 but unset. Since 0 is also a proper temperature, only the bits in m_uFlags can
// tell the two cases apart.
CDR::STemperatureLimitsEntry::STemperatureLimitsEntry()
    : m_uFlags(0), m_iMinimumTemperature(0), m_iMaximumTemperature(0)
{
}

void CDR::STemperatureLimitsEntry::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncAttribute(node, L"vuz:Name", bSave, m_wsName);
    if (bSave)
    {
        if (m_uFlags & MINIMUM_SET)
            SyncAttribute(node, L"vuz:MinimumTemperature", true, m_iMinimumTemperature);
        if (m_uFlags & MAXIMUM_SET)
            SyncAttribute(node, L"vuz:MaximumTemperature", true, m_iMaximumTemperature);
        return;
    }
    if (node.GetAttributeValue(L"vuz:MinimumTemperature", m_iMinimumTemperature))
        m_uFlags |= MINIMUM_SET;
    if (node.GetAttributeValue(L"vuz:MaximumTemperature", m_iMaximumTemperature))
        m_uFlags |= MAXIMUM_SET;
}

// A linear search that returns the first entry with exactly this name, or null. The pointer refers
// into the vector, so it must not be kept across a push_back or a new read.
CDR::STemperatureLimitsEntry* CDR::STemperatureLimits::CTemperatureLimitsVector::Find(const std::wstring& name)
{
    for (STemperatureLimitsEntry& entry : *this)
        if (entry.m_wsName == name)
            return &entry;
    return nullptr;
}

const CDR::STemperatureLimitsEntry* CDR::STemperatureLimits::CTemperatureLimitsVector::Find(
    const std::wstring& name) const
{
    for (const STemperatureLimitsEntry& entry : *this)
        if (entry.m_wsName == name)
            return &entry;
    return nullptr;
}

// Shared by the minimum and maximum setters; bit selects both the flag and the field. The result
// says whether anything changed, not whether the limit is now in force: false means either that
// the same value was already set, or that the name is unknown and add is false.
bool CDR::STemperatureLimits::CTemperatureLimitsVector::SetLimit(const std::wstring& name, int t, bool add,
                                                                 unsigned bit)
{
    STemperatureLimitsEntry* entry = Find(name);
    if (!entry)
    {
        if (!add)
            return false;
        STemperatureLimitsEntry added;
        added.m_wsName = name;
        push_back(added);
        // The pointer is taken from the vector after push_back, because the local entry is only
        // the source of the copy and changes made to it would be lost.
        entry = &back();
    }
    int& limit = bit == STemperatureLimitsEntry::MINIMUM_SET ? entry->m_iMinimumTemperature
                                                             : entry->m_iMaximumTemperature;
    // Must be worked out before the two assignments below. Setting 0 on a new entry returns true
    // although the field already holds 0, because its bit was clear; setting 0 again returns
    // false.
    bool changed = !(entry->m_uFlags & bit) || limit != t;
    limit = t;
    entry->m_uFlags |= bit;
    return changed;
}

bool CDR::STemperatureLimits::CTemperatureLimitsVector::SetMinTemperature(const std::wstring& name, int t, bool add)
{
    return SetLimit(name, t, add, STemperatureLimitsEntry::MINIMUM_SET);
}

bool CDR::STemperatureLimits::CTemperatureLimitsVector::SetMaxTemperature(const std::wstring& name, int t, bool add)
{
    return SetLimit(name, t, add, STemperatureLimitsEntry::MAXIMUM_SET);
}

// Clears the bit only. The entry stays in the list even when neither limit is left, so a later
// SetMinTemperature with add false still finds the name.
void CDR::STemperatureLimits::CTemperatureLimitsVector::UnsetMinTemperature(const std::wstring& name)
{
    if (STemperatureLimitsEntry* entry = Find(name))
        entry->m_uFlags &= ~static_cast<unsigned>(STemperatureLimitsEntry::MINIMUM_SET);
}

void CDR::STemperatureLimits::CTemperatureLimitsVector::UnsetMaxTemperature(const std::wstring& name)
{
    if (STemperatureLimitsEntry* entry = Find(name))
        entry->m_uFlags &= ~static_cast<unsigned>(STemperatureLimitsEntry::MAXIMUM_SET);
}

// Leaves t untouched when it returns false, so a caller may preload a fallback. An unknown name
// and a limit that is not set look the same.
bool CDR::STemperatureLimits::CTemperatureLimitsVector::GetMinTemperature(const std::wstring& name, int& t) const
{
    const STemperatureLimitsEntry* entry = Find(name);
    if (!entry || !(entry->m_uFlags & STemperatureLimitsEntry::MINIMUM_SET))
        return false;
    t = entry->m_iMinimumTemperature;
    return true;
}

bool CDR::STemperatureLimits::CTemperatureLimitsVector::GetMaxTemperature(const std::wstring& name, int& t) const
{
    const STemperatureLimitsEntry* entry = Find(name);
    if (!entry || !(entry->m_uFlags & STemperatureLimitsEntry::MAXIMUM_SET))
        return false;
    t = entry->m_iMaximumTemperature;
    return true;
}

void CDR::STemperatureLimits::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode list = Child(node, L"vuz:TemperatureLimits", bSave);
    // The cast hands SyncVector the plain base vector, as the lookup methods of
    // CTemperatureLimitsVector are not needed for binding.
    SyncVector(L"vuz:TemperatureLimitsEntry", NS, list, bSave,
               static_cast<std::vector<STemperatureLimitsEntry>&>(m_vLimits));
}

void CDR::SPortRules::Reset()
{
    m_iPortWakeupTime = -1;
    m_bEnableCellularModemOnPortWakeup = true;
}

void CDR::SPortRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode ports = Child(node, L"vuz:Ports", bSave);
    CEasyXMLNode wakeup = Child(ports, L"vuz:PortWakeup", bSave);
    SyncAttribute(wakeup, L"vuz:Minutes", bSave, m_iPortWakeupTime);
    // The modem element sits inside PortWakeup, not directly under Ports, since it applies to a
    // wakeup caused by a port.
    CEasyXMLNode modem = Child(wakeup, L"vuz:CellularModem", bSave);
    SyncAttribute(modem, L"vuz:Enable", bSave, m_bEnableCellularModemOnPortWakeup);
}

CDR::STimeSync::STimeSync()
{
    Reset();
}

void CDR::STimeSync::Reset()
{
    m_bEnableNTP = true;
    m_bSyncFromNTP = true;
    m_bSyncFromLocation = false;
    m_bDaylightSaving = false;
    m_wsZoneName.clear();
    m_wsNTPServerAddress = kDefaultNTPServer;
    m_iZoneMinutes = 0;
}

// Binds the complete time settings: first the synchronization and NTP parts, then the zone through
// SyncRemoteOnlyXML. Callers that use this must not bind the zone a second time.
void CDR::STimeSync::SyncXML(CEasyXMLNode& timeNode, bool bSave)
{
    CEasyXMLNode sync = Child(timeNode, L"vuz:Synchronization", bSave);
    // Two settings share the name vuz:NTP. This attribute says whether the clock is synchronized
    // from NTP, while the element of that name below holds the separate m_bEnableNTP and the
    // server address.
    SyncAttribute(sync, L"vuz:NTP", bSave, m_bSyncFromNTP);
    CEasyXMLNode location = Child(sync, L"vuz:Location", bSave);
    SyncAttribute(location, L"vuz:Enable", bSave, m_bSyncFromLocation);
    CEasyXMLNode ntp = Child(timeNode, L"vuz:NTP", bSave);
    SyncAttribute(ntp, L"vuz:Enable", bSave, m_bEnableNTP);
    SyncAttribute(ntp, L"vuz:ServerAddress", bSave, m_wsNTPServerAddress);
    SyncRemoteOnlyXML(timeNode, bSave);
}

// The zone part alone, called directly for the remote document, which therefore carries neither
// the NTP server nor the synchronization choices.
void CDR::STimeSync::SyncRemoteOnlyXML(CEasyXMLNode& timeNode, bool bSave)
{
    CEasyXMLNode zone = Child(timeNode, L"vuz:Zone", bSave);
    SyncAttribute(zone, L"vuz:Name", bSave, m_wsZoneName);
    SyncAttribute(zone, L"vuz:Minutes", bSave, m_iZoneMinutes);
    SyncAttribute(zone, L"vuz:DST", bSave, m_bDaylightSaving);
}

void CDR::SLocalControl::Reset()
{
    m_bEnable = false;
    m_edomInitialOperationMode = EDOM_ONLINE;
}

void CDR::SLocalControl::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CEasyXMLNode element = Child(node, L"vuz:LocalControl", bSave);
    SyncAttribute(element, L"vuz:Enable", bSave, m_bEnable);
    // Relies on m_bEnable having been bound just above: on a read this tests the value that has
    // just arrived. With local control off, the initial mode is not written and not looked for.
    if (m_bEnable)
        SyncXMLAttributeEnum(element, L"vuz:InitialOperationMode", NS, g_DeviceOperationModes, bSave,
                             m_edomInitialOperationMode);
}

// ---- CCaptureDeviceRules ----

CCaptureDeviceRules::CCaptureDeviceRules()
{
    Reset();
}

CCaptureDeviceRules::~CCaptureDeviceRules() = default;

// Brings back the state of a new record, with device ID 0 and empty lists of channels, streams,
// limits and forwarding rules. Stored stream passwords go too, so a Reset before FromXML leaves
// nothing for a stream without a password to take over.
void CCaptureDeviceRules::Reset()
{
    m_iDeviceID = 0;
    m_smsrSMSRules.Reset();
    m_lrLocationRules.Reset();
    m_vmdrMotionDetectionRules.Reset();
    m_vcrVideoChannelRules.Reset();
    m_acrAudioChannelRules.Reset();
    m_msrMediaStreamRules.Reset();
    m_brBatteryRules.Reset();
    m_tlTemperatureLimits.Reset();
    m_prPortRules.Reset();
    m_vIPForwardingRules.clear();
    m_tsTimeSync.Reset();
    m_lcLocalControl.Reset();
}

void CCaptureDeviceRules::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode root = parent.AppendChild(L"vuz:CaptureDeviceRules", NS);
    SyncXML(root, true);
}

// Reads into the record as it stands, without a Reset. The streams held before the read have to be
// there, as SyncStreams takes missing passwords from them.
void CCaptureDeviceRules::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int CCaptureDeviceRules::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CCaptureDeviceRules::GetXMLMessageType()
{
    return 5;
}

// Produces a root element of the same name as ToXML and ToConfigXML, so the name does not tell
// which of the three sets of sections it holds.
void CCaptureDeviceRules::ToRemoteXML(CEasyXMLNode& parent)
{
    CEasyXMLNode root = parent.AppendChild(L"vuz:CaptureDeviceRules", NS);
    SyncRemoteXML(root, true);
}

void CCaptureDeviceRules::ToConfigXML(CEasyXMLNode& parent)
{
    CEasyXMLNode root = parent.AppendChild(L"vuz:CaptureDeviceRules", NS);
    SyncConfigXML(root, true);
}

// The full document is the union of the remote and configuration ones, with passwords. The time
// element is bound once, at the end, since STimeSync::SyncXML already includes the zone part.
void CCaptureDeviceRules::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CFunctionSwitch fs("CDR::SyncXML");
    SyncCommonXML(node, bSave, true);
    SyncRemoteOnlyXML(node, bSave);
    SyncConfigOnlyXML(node, bSave);
    CEasyXMLNode time = Child(node, L"vuz:Time", bSave);
    m_tsTimeSync.SyncXML(time, bSave);
}

void CCaptureDeviceRules::SyncRemoteXML(CEasyXMLNode& node, bool bSave)
{
    CFunctionSwitch fs("CDR::SRemXML");
    // Passing false keeps stream passwords out of the document. If FromXML later reads it back
    // into a record with the same streams, the stored passwords survive.
    SyncCommonXML(node, bSave, false);
    SyncRemoteOnlyXML(node, bSave);
    CEasyXMLNode time = Child(node, L"vuz:Time", bSave);
    m_tsTimeSync.SyncRemoteOnlyXML(time, bSave);
}

void CCaptureDeviceRules::SyncConfigXML(CEasyXMLNode& node, bool bSave)
{
    CFunctionSwitch fs("CDR::SCfgXML");
    SyncCommonXML(node, bSave, true);
    SyncConfigOnlyXML(node, bSave);
    CEasyXMLNode time = Child(node, L"vuz:Time", bSave);
    m_tsTimeSync.SyncXML(time, bSave);
}

// The sections that all three documents share. A new rule that belongs in each of them goes here;
// otherwise it goes in the remote-only or config-only method below, and the full document picks it
// up from there.
void CCaptureDeviceRules::SyncCommonXML(CEasyXMLNode& node, bool bSave, bool bWithPasswords)
{
    SyncAttribute(node, L"vuz:DeviceID", bSave, m_iDeviceID);
    m_msrMediaStreamRules.SyncXML(node, bSave, bWithPasswords);
    m_prPortRules.SyncXML(node, bSave);
    CEasyXMLNode rules = Child(node, L"vuz:ForwardingRules", bSave);
    SyncVector(L"vuz:ForwardingRule", NS, rules, bSave, m_vIPForwardingRules);
}

void CCaptureDeviceRules::SyncRemoteOnlyXML(CEasyXMLNode& node, bool bSave)
{
    m_smsrSMSRules.SyncXML(node, bSave);
    m_lrLocationRules.SyncXML(node, bSave);
    m_vmdrMotionDetectionRules.SyncXML(node, bSave);
    m_vcrVideoChannelRules.SyncXML(node, bSave);
    m_brBatteryRules.SyncXML(node, bSave);
    m_tlTemperatureLimits.SyncXML(node, bSave);
}

// Local control and audio grouping appear in the full and configuration documents but not in the
// remote one.
void CCaptureDeviceRules::SyncConfigOnlyXML(CEasyXMLNode& node, bool bSave)
{
    m_lcLocalControl.SyncXML(node, bSave);
    m_acrAudioChannelRules.SyncXML(node, bSave);
}

// ---- video channels ----

void CCaptureDeviceRules::SetNumVideoChannels(int n)
{
    // A negative count is treated as 0; cast to size_t it would become a huge size.
    if (n < 0)
        n = 0;
    // Both lists are resized together so that one channel number is valid in both. Shrinking drops
    // the settings of the last channels, growing adds channels with defaults, and existing ones
    // keep theirs.
    m_vmdrMotionDetectionRules.m_vChannels.resize(static_cast<size_t>(n));
    m_vcrVideoChannelRules.m_vChannels.resize(static_cast<size_t>(n));
}

// With enable false the coordinates are ignored and only the bit is cleared. Otherwise each axis
// must satisfy 0 <= start < end <= 10000: 2500 to 7500 is accepted, while 5000 to 5000 is refused
// as empty.
bool CCaptureDeviceRules::SetVMDRectZone(int ch, bool enable, int xStart, int xEnd, int yStart, int yEnd)
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    SVMDChParams& params = m_vmdrMotionDetectionRules.m_vChannels[ch];
    if (!enable)
    {
        params.m_uFlags &= ~static_cast<unsigned>(SVMDChParams::RECT_ZONE_SET);
        return true;
    }
    // Checked before anything is stored, so a refused zone leaves the earlier zone and its bit as
    // they were.
    if (xStart < 0 || xStart >= xEnd || xEnd > 10000 || yStart < 0 || yStart >= yEnd || yEnd > 10000)
        return false;
    params.m_rzRectZone = {xStart, xEnd, yStart, yEnd};
    params.m_uFlags |= SVMDChParams::RECT_ZONE_SET;
    return true;
}

// Returns false for a bad channel and for a zone that is not set, without touching the four
// outputs in either case.
bool CCaptureDeviceRules::GetVMDRectZone(int ch, int& xStart, int& xEnd, int& yStart, int& yEnd) const
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    const SVMDChParams& params = m_vmdrMotionDetectionRules.m_vChannels[ch];
    if (!(params.m_uFlags & SVMDChParams::RECT_ZONE_SET))
        return false;
    xStart = params.m_rzRectZone.m_iXStart;
    xEnd = params.m_rzRectZone.m_iXEnd;
    yStart = params.m_rzRectZone.m_iYStart;
    yEnd = params.m_rzRectZone.m_iYEnd;
    return true;
}

// With set false the value argument is ignored and the old number stays in the field, hidden by
// the cleared bit. False is returned only for a bad channel.
bool CCaptureDeviceRules::SetVMDSpacialThreshold(int ch, bool set, int value)
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    SVMDChParams& params = m_vmdrMotionDetectionRules.m_vChannels[ch];
    if (set)
    {
        params.m_iSpacialThreshold = value;
        params.m_uFlags |= SVMDChParams::SPACIAL_THRESHOLD_SET;
    }
    else
    {
        params.m_uFlags &= ~static_cast<unsigned>(SVMDChParams::SPACIAL_THRESHOLD_SET);
    }
    return true;
}

bool CCaptureDeviceRules::SetVMDLightThreshold(int ch, bool set, int value)
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    SVMDChParams& params = m_vmdrMotionDetectionRules.m_vChannels[ch];
    if (set)
    {
        params.m_iLightThreshold = value;
        params.m_uFlags |= SVMDChParams::LIGHT_THRESHOLD_SET;
    }
    else
    {
        params.m_uFlags &= ~static_cast<unsigned>(SVMDChParams::LIGHT_THRESHOLD_SET);
    }
    return true;
}

bool CCaptureDeviceRules::GetVMDSpacialThreshold(int ch, int& value) const
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    const SVMDChParams& params = m_vmdrMotionDetectionRules.m_vChannels[ch];
    if (!(params.m_uFlags & SVMDChParams::SPACIAL_THRESHOLD_SET))
        return false;
    value = params.m_iSpacialThreshold;
    return true;
}

bool CCaptureDeviceRules::GetVMDLightThreshold(int ch, int& value) const
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    const SVMDChParams& params = m_vmdrMotionDetectionRules.m_vChannels[ch];
    if (!(params.m_uFlags & SVMDChParams::LIGHT_THRESHOLD_SET))
        return false;
    value = params.m_iLightThreshold;
    return true;
}

// No flag is involved: a negative port means "none" and keeps the element out of the XML.
bool CCaptureDeviceRules::SetVMDOutputPort(int ch, int port, int value)
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    m_vmdrMotionDetectionRules.m_vChannels[ch].m_optOutputPort = {port, value};
    return true;
}

// True means only that the channel exists. The caller has to check port as well, which is -1 on a
// channel without an output port.
bool CCaptureDeviceRules::GetVMDOutputPort(int ch, int& port, int& value) const
{
    if (!m_vmdrMotionDetectionRules.IsValidChannel(ch))
        return false;
    port = m_vmdrMotionDetectionRules.m_vChannels[ch].m_optOutputPort.m_iIndex;
    value = m_vmdrMotionDetectionRules.m_vChannels[ch].m_optOutputPort.m_iDetectionValue;
    return true;
}

bool CCaptureDeviceRules::SetVideoCameraPowerPort(int ch, int port, int value)
{
    if (!m_vcrVideoChannelRules.IsValidChannel(ch))
        return false;
    SVideoChannelRules::SVideoChannelParams& params = m_vcrVideoChannelRules.m_vChannels[ch];
    // A negative port is a request to remove the setting and counts as success; value is then
    // ignored.
    if (port < 0)
    {
        params.m_uFlags &= ~static_cast<unsigned>(SVideoChannelRules::SVideoChannelParams::CAMERA_POWER_PORT_SET);
        return true;
    }
    params.m_iCameraPowerPortIndex = port;
    params.m_iPowerOnPortValue = value;
    params.m_uFlags |= SVideoChannelRules::SVideoChannelParams::CAMERA_POWER_PORT_SET;
    return true;
}

bool CCaptureDeviceRules::GetVideoCameraPowerPort(int ch, int& port, int& value) const
{
    if (m_vcrVideoChannelRules.IsValidChannel(ch))
    {
        const SVideoChannelRules::SVideoChannelParams& params = m_vcrVideoChannelRules.m_vChannels[ch];
        if (params.m_uFlags & SVideoChannelRules::SVideoChannelParams::CAMERA_POWER_PORT_SET)
        {
            port = params.m_iCameraPowerPortIndex;
            value = params.m_iPowerOnPortValue;
            return true;
        }
    }
    // Unlike the motion detection getters, this one overwrites the outputs on failure, so a caller
    // cannot preload its own defaults.
    port = -1;
    value = 0;
    return false;
}

// The rotation is stored as given; only the channel is checked.
bool CCaptureDeviceRules::SetVideoFrameRotation(int ch, int rotation)
{
    if (!m_vcrVideoChannelRules.IsValidChannel(ch))
        return false;
    m_vcrVideoChannelRules.m_vChannels[ch].m_iRotation = rotation;
    return true;
}

// Returns -1 for a bad channel, so callers should check for that before they use the result as a
// rotation.
int CCaptureDeviceRules::GetVideoFrameRotation(int ch) const
{
    if (!m_vcrVideoChannelRules.IsValidChannel(ch))
        return -1;
    return m_vcrVideoChannelRules.m_vChannels[ch].m_iRotation;
}

void CCaptureDeviceRules::ResetVideoFrameRotations()
{
    for (SVideoChannelRules::SVideoChannelParams& params : m_vcrVideoChannelRules.m_vChannels)
        params.m_iRotation = EVFRS_NO;
}

bool CCaptureDeviceRules::IsAnyVideoFrameRotationRequired() const
{
    for (const SVideoChannelRules::SVideoChannelParams& params : m_vcrVideoChannelRules.m_vChannels)
        if (params.m_iRotation != EVFRS_NO)
            return true;
    return false;
}

bool CCaptureDeviceRules::GetPortForwardingRule(int i, SIPForwardingRule& rule) const
{
    if (!IsValidIndex(i, m_vIPForwardingRules.size()))
        return false;
    rule = m_vIPForwardingRules[i];
    return true;
}

// ---- media streams ----

bool CCaptureDeviceRules::SetMediaOutputStream(int i, bool enable, const std::wstring& name,
                                               const std::wstring& address, const std::wstring& userName,
                                               const std::wstring& password, int videoChannel, int audioChannel,
                                               ETransportLayerProtocol protocol)
{
    std::vector<SMediaOutputStream>& streams = m_msrMediaStreamRules.m_vOutputStreams;
    // An index equal to the size appends, anything beyond is refused so that no gaps arise. With
    // two streams, 0 and 1 overwrite, 2 appends and 3 returns false.
    if (i < 0 || static_cast<size_t>(i) > streams.size())
        return false;
    if (static_cast<size_t>(i) == streams.size())
        streams.push_back(SMediaOutputStream());
    // Taken after the push_back, which may move the vector's storage and would leave an earlier
    // reference dangling.
    SMediaOutputStream& stream = streams[i];
    stream.m_bEnable = enable;
    stream.m_wsName = name;
    stream.m_wsAddress = address;
    stream.m_wsUserName = userName;
    // Replaces the stored password even with an empty string; keeping the old one for a missing
    // password happens only on an XML read.
    stream.m_wsPassword = password;
    stream.m_iVideoChannel = videoChannel;
    stream.m_iAudioChannel = audioChannel;
    stream.m_etlpTransportProtocol = protocol;
    return true;
}

// Copies the password out as well, so the caller decides what to show or log. On a bad index the
// outputs stay unchanged.
bool CCaptureDeviceRules::GetMediaOutputStreamParams(int i, bool& enable, std::wstring& name,
                                                     std::wstring& address, std::wstring& userName,
                                                     std::wstring& password, int& videoChannel, int& audioChannel,
                                                     ETransportLayerProtocol& protocol) const
{
    const std::vector<SMediaOutputStream>& streams = m_msrMediaStreamRules.m_vOutputStreams;
    if (!IsValidIndex(i, streams.size()))
        return false;
    const SMediaOutputStream& stream = streams[i];
    enable = stream.m_bEnable;
    name = stream.m_wsName;
    address = stream.m_wsAddress;
    userName = stream.m_wsUserName;
    password = stream.m_wsPassword;
    videoChannel = stream.m_iVideoChannel;
    audioChannel = stream.m_iAudioChannel;
    protocol = stream.m_etlpTransportProtocol;
    return true;
}

bool CCaptureDeviceRules::DeleteMediaOutputStream(int i)
{
    return m_msrMediaStreamRules.DeleteMediaOutputStream(i);
}

void CCaptureDeviceRules::DeleteAllMediaOutputStreams()
{
    m_msrMediaStreamRules.m_vOutputStreams.clear();
}

// Follows the append rule of SetMediaOutputStream. The audio and video processing actions are not
// parameters, so an overwritten stream keeps the ones it had.
bool CCaptureDeviceRules::SetMediaInputStream(int i, bool enable, const std::wstring& name,
                                              const std::wstring& address, const std::wstring& userName,
                                              const std::wstring& password)
{
    std::vector<SMediaInputStream>& streams = m_msrMediaStreamRules.m_vInputStreams;
    if (i < 0 || static_cast<size_t>(i) > streams.size())
        return false;
    if (static_cast<size_t>(i) == streams.size())
        streams.push_back(SMediaInputStream());
    SMediaInputStream& stream = streams[i];
    stream.m_bEnable = enable;
    stream.m_wsName = name;
    stream.m_wsAddress = address;
    stream.m_wsUserName = userName;
    stream.m_wsPassword = password;
    return true;
}

bool CCaptureDeviceRules::GetMediaInputStream(int i, bool& enable, std::wstring& name, std::wstring& address,
                                              std::wstring& userName, std::wstring& password) const
{
    const std::vector<SMediaInputStream>& streams = m_msrMediaStreamRules.m_vInputStreams;
    if (!IsValidIndex(i, streams.size()))
        return false;
    const SMediaInputStream& stream = streams[i];
    enable = stream.m_bEnable;
    name = stream.m_wsName;
    address = stream.m_wsAddress;
    userName = stream.m_wsUserName;
    password = stream.m_wsPassword;
    return true;
}

// A missing stream counts as disabled. The index test comes first and guards the element access
// through short-circuit evaluation.
bool CCaptureDeviceRules::IsMediaInputStreamEnabled(int i) const
{
    const std::vector<SMediaInputStream>& streams = m_msrMediaStreamRules.m_vInputStreams;
    return IsValidIndex(i, streams.size()) && streams[i].m_bEnable;
}

// Reports ESPA_DISABLE for a missing or disabled stream, so callers need no separate check; the
// configured action stays in the record and applies again once the stream is enabled.
EStreamProcessingAction CCaptureDeviceRules::GetVideoInputStreamProcessingAction(int i) const
{
    if (!IsMediaInputStreamEnabled(i))
        return ESPA_DISABLE;
    return m_msrMediaStreamRules.m_vInputStreams[i].m_espaVideoProcessingAction;
}

EStreamProcessingAction CCaptureDeviceRules::GetAudioInputStreamProcessingAction(int i) const
{
    if (!IsMediaInputStreamEnabled(i))
        return ESPA_DISABLE;
    return m_msrMediaStreamRules.m_vInputStreams[i].m_espaAudioProcessingAction;
}

int CCaptureDeviceRules::GetNumEnabledInputStreams() const
{
    int count = 0;
    for (const SMediaInputStream& stream : m_msrMediaStreamRules.m_vInputStreams)
        if (stream.m_bEnable)
            ++count;
    return count;
}

bool CCaptureDeviceRules::DeleteMediaInputStream(int i)
{
    return m_msrMediaStreamRules.DeleteMediaInputStream(i);
}

void CCaptureDeviceRules::DeleteAllMediaInputStreams()
{
    m_msrMediaStreamRules.m_vInputStreams.clear();
}

// ---- battery and temperatures ----

bool CCaptureDeviceRules::GetMinPartialBatteryPower(double& value) const
{
    value = m_brBatteryRules.m_dMinPartialBatteryPower;
    return m_brBatteryRules.m_bEnabled;
}

void CCaptureDeviceRules::SetMinPartialBatteryPower(double value)
{
    m_brBatteryRules.m_bEnabled = true;
    m_brBatteryRules.m_dMinPartialBatteryPower = value;
}

void CCaptureDeviceRules::UnsetMinPartialBatteryPower()
{
    m_brBatteryRules.m_bEnabled = false;
}

// Returns whether the limit changed, as explained at SetLimit; with add true an unknown name gets
// a new entry.
bool CCaptureDeviceRules::SetMinTemperature(const std::wstring& name, int t, bool add)
{
    return m_tlTemperatureLimits.m_vLimits.SetMinTemperature(name, t, add);
}

bool CCaptureDeviceRules::SetMaxTemperature(const std::wstring& name, int t, bool add)
{
    return m_tlTemperatureLimits.m_vLimits.SetMaxTemperature(name, t, add);
}

void CCaptureDeviceRules::UnsetMinTemperature(const std::wstring& name)
{
    m_tlTemperatureLimits.m_vLimits.UnsetMinTemperature(name);
}

void CCaptureDeviceRules::UnsetMaxTemperature(const std::wstring& name)
{
    m_tlTemperatureLimits.m_vLimits.UnsetMaxTemperature(name);
}

bool CCaptureDeviceRules::GetMinTemperature(const std::wstring& name, int& t) const
{
    return m_tlTemperatureLimits.m_vLimits.GetMinTemperature(name, t);
}

bool CCaptureDeviceRules::GetMaxTemperature(const std::wstring& name, int& t) const
{
    return m_tlTemperatureLimits.m_vLimits.GetMaxTemperature(name, t);
}

// ---- events ----

void CCaptureDeviceRules::ApplyEvent(const SCaptureDeviceEvent& event)
{
    CFunctionSwitch fs("CDR::ApplyEvent");
    typedef SCaptureDeviceEvent E;
    // On/off events carry their state in m_iValue: 0 is off, any other number is on.
    bool flag = event.m_iValue != 0;
    SLocationRules::SCentralLocation& center = m_lrLocationRules.m_clCentralLocation;
    switch (event.m_eetType)
    {
    case E::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE:
        SetMinPartialBatteryPower(event.m_dRealValue);
        break;
    case E::ET_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED:
        UnsetMinPartialBatteryPower();
        break;
    case E::ET_DISTANCE_TRIGGER_DISABLED:
        center.m_bEnable = false;
        // The running state is cleared together with the switch; otherwise a trigger that was
        // active when disabled would still be marked active.
        center.m_bDistanceTriggerActive = false;
        break;
    case E::ET_DISTANCE_TRIGGER_ACTIVE:
        center.m_bDistanceTriggerActive = flag;
        break;
    case E::ET_MEDIA_OUTPUT_STREAM_REMOVED:
        // The index refers to the list as it is at this moment, so removal events have to be
        // applied in the order in which they occurred.
        DeleteMediaOutputStream(event.m_iIndex);
        break;
    case E::ET_MEDIA_OUTPUT_STREAMS_REMOVED:
        DeleteAllMediaOutputStreams();
        break;
    case E::ET_MINIMAL_TEMPERATURE_CHANGE:
        // With add false an event can change the limit of a name that is already listed but cannot
        // create an entry.
        SetMinTemperature(event.m_wsName, event.m_iValue, false);
        break;
    case E::ET_MINIMAL_TEMPERATURE_REMOVED:
        UnsetMinTemperature(event.m_wsName);
        break;
    case E::ET_MAXIMAL_TEMPERATURE_CHANGE:
        SetMaxTemperature(event.m_wsName, event.m_iValue, false);
        break;
    case E::ET_MAXIMAL_TEMPERATURE_REMOVED:
        UnsetMaxTemperature(event.m_wsName);
        break;
    case E::ET_TEXT_PHONE_MINIMAL_TIME:
        m_smsrSMSRules.m_iMinimalTime = event.m_iValue;
        break;
    case E::ET_TEXT_PHONE_ON_CONTACT_ALARM:
        m_smsrSMSRules.m_bSendOnContactAlarm = flag;
        break;
    case E::ET_TEXT_PHONE_ON_MOTION_DETECTION:
        m_smsrSMSRules.m_bSendOnMotionDetection = flag;
        break;
    case E::ET_TEXT_PHONE_ON_LOCATION_EVENT:
        m_smsrSMSRules.m_bSendOnLocationEvent = flag;
        break;
    case E::ET_TEXT_PHONE_ON_LOW_BATTERY:
        m_smsrSMSRules.m_bSendOnBatteryEvent = flag;
        break;
    case E::ET_TEXT_PHONE_ON_BAD_TEMPERATURE:
        m_smsrSMSRules.m_bSendOnTemperatureEvent = flag;
        break;
    case E::ET_TEXT_PHONE_ON_STORAGE_EVENT:
        m_smsrSMSRules.m_bSendOnStorageEvent = flag;
        break;
    case E::ET_VIDEO_FRAME_ROTATION_CHANGE:
        SetVideoFrameRotation(event.m_iIndex, event.m_iValue);
        break;
    case E::ET_VMD_SPACIAL_THRESHOLD_CHANGE:
        // A negative value means "threshold removed": -1 clears the flag, while 0 sets a threshold
        // of 0.
        SetVMDSpacialThreshold(event.m_iIndex, event.m_iValue >= 0, event.m_iValue);
        break;
    case E::ET_VMD_LIGHT_THRESHOLD_CHANGE:
        SetVMDLightThreshold(event.m_iIndex, event.m_iValue >= 0, event.m_iValue);
        break;
    // Other event types do not alter the rules and are passed over.
    default:
        break;
    }
}

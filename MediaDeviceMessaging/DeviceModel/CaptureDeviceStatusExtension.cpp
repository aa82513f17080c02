/*
 * Keeps a device's changing state: named input ports, output ports and temperature readings in
 * three lists, plus battery, GPS, clock, connection and storage values. Single reports enter
 * through ApplyEvent and ApplyMonitorMessage, which pick the matching setter or remover, while
 * SyncXML carries the whole record to or from XML. In the three lists the name identifies an entry
 * and the index is a hint, so setters and removers go through shared templates that try the index
 * first and then search by name. Insertions and removals shift later entries, so a position holds
 * only until the next change. No method here takes a lock.
 */
#include "DeviceModel/CaptureDeviceStatusExtension.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorMessage.h"

// The short alias lets the helpers below name the record's nested types, and it shortens the
// constructor definitions.
typedef CCaptureDeviceStatusExtension CCDSE;

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// Guards the list accesses that use a caller's index. A negative index fails the first test and so
// never reaches the cast to an unsigned size; on an empty list every index fails.
template <class T>
bool InRange(const std::vector<T>& items, int index)
{
    return index >= 0 && static_cast<size_t>(index) < items.size();
}

// Linear search with an exact, case-sensitive comparison. With duplicate names the lowest position
// wins.
template <class T>
int FindByName(const std::vector<T>& items, const std::wstring& name)
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].m_wsName == name)
            return static_cast<int>(i);
    return -1;
}

// The position of the entry named name: the one at index when it has that name, else the first
// of that name, else a new entry (added set to true) inserted at index when index lies within
// the list, else in name order. The name must not be empty.
template <class T>
int FindOrInsert(std::vector<T>& items, int index, const std::wstring& name, bool& added)
{
    // The index is tried before the search so that a caller can reach the second of two entries
    // with the same name: with "T" at 0 and 1, index 1 and name "T" give 1, where the search alone
    // would give 0.
    if (InRange(items, index) && items[static_cast<size_t>(index)].m_wsName == name)
        return index;
    int found = FindByName(items, name);
    if (found >= 0)
        return found;
    // Starting at the end covers the empty list and a name that sorts after all the others, since
    // the loop below then finds no larger name.
    size_t position = items.size();
    // A usable index decides the place even against name order: in "A", "C", index 0 with name "B"
    // gives "B", "A", "C". An index equal to the list size counts as outside and falls to the name
    // order below.
    if (InRange(items, index))
        position = static_cast<size_t>(index);
    else
    {
        for (size_t i = 0; i < items.size(); ++i)
        {
            // Stops at the first larger name, compared by character value and not by locale. In
            // "A", "C" with index -1 and name "B", "A" is not larger but "C" is, so the new entry
            // goes to 1. If earlier insertions by index left the list unsorted, the place is still
            // just before the first larger name.
            if (items[i].m_wsName.compare(name) > 0)
            {
                position = i;
                break;
            }
        }
    }
    // The new entry has default values and no name yet. The caller must store the name at the
    // returned position, or the next report for the same name would not find the entry and would
    // insert another.
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), T());
    added = true;
    return static_cast<int>(position);
}

// Removes at most one entry and returns the position it had, or -1 when nothing matched. An
// outdated index does no harm because the name must agree: in "A", "B", "C", index 0 with name "C"
// skips "A", finds "C" by name, erases it and returns 2.
template <class T>
int RemoveByIndexOrName(std::vector<T>& items, int index, const std::wstring& name)
{
    // Without this test an empty name could match and erase an entry that was stored without one.
    if (name.empty())
        return -1;
    int position = -1;
    if (InRange(items, index) && items[static_cast<size_t>(index)].m_wsName == name)
        position = index;
    else
        position = FindByName(items, name);
    if (position < 0)
        return -1;
    items.erase(items.begin() + position);
    return position;
}

// Handles one list element for SyncVector in both directions, so the attribute names used for
// writing and reading are stated once and cannot drift apart. The two functors below work the same
// way.
struct SSyncInputPort
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDSE::SDynamicInPortProperties& port) const
    {
        SyncAttribute(item, L"vuz:Name", bSave, port.m_wsName);
        SyncAttribute(item, L"vuz:Value", bSave, port.m_iValue);
        SyncAttribute(item, L"vuz:DefaultValue", bSave, port.m_iDefaultValue);
    }
};

struct SSyncOutputPort
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDSE::SDynamicOutPortProperties& port) const
    {
        SyncAttribute(item, L"vuz:Name", bSave, port.m_wsName);
        SyncAttribute(item, L"vuz:Value", bSave, port.m_iValue);
    }
};

struct SSyncTemperature
{
    void operator()(CEasyXMLNode& item, bool bSave, CCDSE::SDynamicTemperatureReading& reading) const
    {
        SyncAttribute(item, L"vuz:Name", bSave, reading.m_wsName);
        SyncAttribute(item, L"vuz:Value", bSave, reading.m_iValue);
    }
};
} // namespace

// ---- nested records ----

CCDSE::SBatteryState::SBatteryState() : m_dPartialPower(-1.0), m_ebcsChargingState(EBCS_UNKNOWN) {}

// Value and default start equal, so a port whose numbers were never filled in does not count in
// GetNumInputPortsInAlarmState.
CCDSE::SDynamicInPortProperties::SDynamicInPortProperties() : m_iValue(-1), m_iDefaultValue(-1) {}

CCDSE::SDynamicOutPortProperties::SDynamicOutPortProperties() : m_iValue(-1) {}

CCDSE::SDynamicTemperatureReading::SDynamicTemperatureReading() : m_iValue(0) {}

CCDSE::SGPSProperties::SGPSProperties() : m_bGlobalTimeSupported(false) {}

CCDSE::STimeProperties::STimeProperties() : m_bTimestampSyncValid(false), m_ullNTPTime(0), m_ullDeviceTimestamp(0) {}

CCDSE::SStorageProperties::SStorageProperties() : m_llSize(0), m_esfsFunctionalState(ESFS_UNKNOWN) {}

// ---- the record ----

CCaptureDeviceStatusExtension::CCaptureDeviceStatusExtension()
{
    Reset();
}

CCaptureDeviceStatusExtension::~CCaptureDeviceStatusExtension() = default;

void CCaptureDeviceStatusExtension::Reset()
{
    m_iDeviceID = 0;
    m_enitConnectionType = ENIT_UNKNOWN;
    m_vDynamicInputPorts.clear();
    m_vDynamicOutputPorts.clear();
    m_vTemperatureReadings.clear();
}

void CCaptureDeviceStatusExtension::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceStatusExtension", NS);
    SyncXML(element, true);
}

void CCaptureDeviceStatusExtension::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// The record has no binary part: the count of 0 is the whole answer and data is left unwritten.
int CCaptureDeviceStatusExtension::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CCaptureDeviceStatusExtension::GetXMLMessageType()
{
    return 14;
}

// One routine serves ToXML and FromXML, with bSave choosing the direction. A field added here is
// therefore both written and read; only the clock pair needs separate branches, because its
// element may be absent.
void CCaptureDeviceStatusExtension::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);

    CEasyXMLNode inputs = element.SyncChild(L"vuz:DynamicInputPorts", NS, bSave);
    SSyncInputPort input;
    SyncVector(L"vuz:InputPort", NS, inputs, bSave, m_vDynamicInputPorts, input);

    CEasyXMLNode outputs = element.SyncChild(L"vuz:DynamicOutputPorts", NS, bSave);
    SSyncOutputPort output;
    SyncVector(L"vuz:OutputPort", NS, outputs, bSave, m_vDynamicOutputPorts, output);

    CEasyXMLNode battery = element.SyncChild(L"vuz:Battery", NS, bSave);
    SyncAttribute(battery, L"vuz:PartialPower", bSave, m_bsBattery.m_dPartialPower);
    SyncXMLAttributeEnum(battery, L"vuz:ChargingState", NS, g_BatteryChargingStates, bSave,
                         m_bsBattery.m_ebcsChargingState);

    CEasyXMLNode temperatures = element.SyncChild(L"vuz:Temperatures", NS, bSave);
    SSyncTemperature temperature;
    SyncVector(L"vuz:Temperature", NS, temperatures, bSave, m_vTemperatureReadings, temperature);

    CEasyXMLNode gps = element.SyncChild(L"vuz:GPS", NS, bSave);
    SyncAttribute(gps, L"vuz:HasGlobalTime", bSave, m_gpsProperties.m_bGlobalTimeSupported);

    // The pair travels only while valid; a record read without it turns invalid and keeps
    // its numbers. The unsigned values travel as signed decimals of the same bits.
    CEasyXMLNode time = element.SyncChild(L"vuz:Time", NS, bSave);
    if (bSave)
    {
        // Old pairs are removed before the validity test, so saving into an element that already
        // holds one neither leaves an outdated pair behind nor adds a second.
        time.RemoveChildrenByName(L"vuz:TimestampSync");
        if (m_tpTime.m_bTimestampSyncValid)
        {
            CEasyXMLNode sync = time.AppendChild(L"vuz:TimestampSync", NS);
            // The cast keeps the bits, so a value with the top bit set is written as a negative
            // number: 18446744073709551615 goes out as -1, and the cast on reading turns -1 back
            // into the same value.
            sync.SetAttributeValue(L"vuz:NTPTime", NS, static_cast<long long>(m_tpTime.m_ullNTPTime));
            sync.SetAttributeValue(L"vuz:Timestamp", NS, static_cast<long long>(m_tpTime.m_ullDeviceTimestamp));
        }
    }
    else
    {
        CEasyXMLNode sync = time.GetChildByName(L"vuz:TimestampSync");
        // The presence of the element is itself the validity flag; no separate attribute states
        // it.
        m_tpTime.m_bTimestampSyncValid = sync.IsValid();
        // Shared by both reads below, which is sound because it is used only after a read that
        // reported success.
        long long value = 0;
        if (sync.GetAttributeValue(L"vuz:NTPTime", value))
            m_tpTime.m_ullNTPTime = static_cast<unsigned long long>(value);
        if (sync.GetAttributeValue(L"vuz:Timestamp", value))
            m_tpTime.m_ullDeviceTimestamp = static_cast<unsigned long long>(value);
    }

    CEasyXMLNode connection = element.SyncChild(L"vuz:Connection", NS, bSave);
    SyncXMLAttributeEnum(connection, L"vuz:Type", NS, g_NetworkInterfaceTypeEnums, bSave, m_enitConnectionType);

    CEasyXMLNode storage = element.SyncChild(L"vuz:Storage", NS, bSave);
    SyncAttribute(storage, L"vuz:Size", bSave, m_spStorage.m_llSize);
    SyncXMLAttributeEnum(storage, L"vuz:FunctionalState", NS, g_StorageFunctionalStates, bSave,
                         m_spStorage.m_esfsFunctionalState);
}

// Returns true only when the flag really flips, which lets ApplyEvent pass the result on as its
// own answer.
bool CCaptureDeviceStatusExtension::EnableGPSGlobalTimeSupport(bool enable)
{
    if (m_gpsProperties.m_bGlobalTimeSupported == enable)
        return false;
    m_gpsProperties.m_bGlobalTimeSupported = enable;
    return true;
}

// Stores both halves before raising the flag, and always replaces them together, so the two
// numbers belong to the same moment of synchronisation.
void CCaptureDeviceStatusExtension::SetTimestampSync(unsigned long long deviceTimestamp, unsigned long long ntpTime)
{
    m_tpTime.m_ullDeviceTimestamp = deviceTimestamp;
    m_tpTime.m_ullNTPTime = ntpTime;
    m_tpTime.m_bTimestampSyncValid = true;
}

bool CCaptureDeviceStatusExtension::GetTimestampSync(unsigned long long& deviceTimestamp,
                                                     unsigned long long& ntpTime) const
{
    // Numbers kept from an earlier pair stay hidden while the flag is down, and the caller's
    // variables are not touched.
    if (!m_tpTime.m_bTimestampSyncValid)
        return false;
    deviceTimestamp = m_tpTime.m_ullDeviceTimestamp;
    ntpTime = m_tpTime.m_ullNTPTime;
    return true;
}

// Returns the entry's position, or -1 for an empty name with nothing altered. The changed flag is
// only ever raised, so the caller must set it to false beforehand.
int CCaptureDeviceStatusExtension::SetDynamicInputPortProperties(int index, const std::wstring& name, int value,
                                                                 int defaultValue, bool& changed)
{
    if (name.empty())
        return -1;
    int position = FindOrInsert(m_vDynamicInputPorts, index, name, changed);
    // The reference is taken only after FindOrInsert, since an insertion may move the list's
    // storage and leave an earlier reference dangling.
    SDynamicInPortProperties& port = m_vDynamicInputPorts[static_cast<size_t>(position)];
    if (port.m_iValue != value || port.m_iDefaultValue != defaultValue)
        changed = true;
    port.m_wsName = name;
    port.m_iValue = value;
    port.m_iDefaultValue = defaultValue;
    return position;
}

int CCaptureDeviceStatusExtension::SetDynamicOutputPortProperties(int index, const std::wstring& name, int value)
{
    if (name.empty())
        return -1;
    // Needed only as an argument for FindOrInsert; this setter does not tell its caller whether
    // the port is new.
    bool added = false;
    int position = FindOrInsert(m_vDynamicOutputPorts, index, name, added);
    SDynamicOutPortProperties& port = m_vDynamicOutputPorts[static_cast<size_t>(position)];
    port.m_wsName = name;
    port.m_iValue = value;
    return position;
}

int CCaptureDeviceStatusExtension::SetDynamicTemperatureReading(int index, const std::wstring& name, int value,
                                                                bool& changed)
{
    if (name.empty())
        return -1;
    // Passing changed as the added flag matters for a new thermometer that reads 0: the fresh
    // entry already holds 0, so the comparison below would see no difference, yet the insertion
    // has already raised the flag.
    int position = FindOrInsert(m_vTemperatureReadings, index, name, changed);
    SDynamicTemperatureReading& reading = m_vTemperatureReadings[static_cast<size_t>(position)];
    if (reading.m_iValue != value)
        changed = true;
    reading.m_wsName = name;
    reading.m_iValue = value;
    return position;
}

int CCaptureDeviceStatusExtension::RemoveDynamicInputPort(int index, const std::wstring& name)
{
    return RemoveByIndexOrName(m_vDynamicInputPorts, index, name);
}

int CCaptureDeviceStatusExtension::RemoveDynamicOutputPort(int index, const std::wstring& name)
{
    return RemoveByIndexOrName(m_vDynamicOutputPorts, index, name);
}

int CCaptureDeviceStatusExtension::RemoveDynamicTemperatureReading(int index, const std::wstring& name)
{
    return RemoveByIndexOrName(m_vTemperatureReadings, index, name);
}

int CCaptureDeviceStatusExtension::FindInputPortByName(const std::wstring& name) const
{
    return FindByName(m_vDynamicInputPorts, name);
}

int CCaptureDeviceStatusExtension::FindOutputPortByName(const std::wstring& name) const
{
    return FindByName(m_vDynamicOutputPorts, name);
}

int CCaptureDeviceStatusExtension::FindThermometerByName(const std::wstring& name) const
{
    return FindByName(m_vTemperatureReadings, name);
}

// The index is a position in the current list. When it is out of range the result is false and the
// output arguments keep their values; the two getters below follow the same rule.
bool CCaptureDeviceStatusExtension::GetInputPortProperties(int index, std::wstring& name, int& value,
                                                           int& defaultValue) const
{
    if (!InRange(m_vDynamicInputPorts, index))
        return false;
    const SDynamicInPortProperties& port = m_vDynamicInputPorts[static_cast<size_t>(index)];
    name = port.m_wsName;
    value = port.m_iValue;
    defaultValue = port.m_iDefaultValue;
    return true;
}

bool CCaptureDeviceStatusExtension::GetOutputPortProperties(int index, std::wstring& name, int& value) const
{
    if (!InRange(m_vDynamicOutputPorts, index))
        return false;
    const SDynamicOutPortProperties& port = m_vDynamicOutputPorts[static_cast<size_t>(index)];
    name = port.m_wsName;
    value = port.m_iValue;
    return true;
}

bool CCaptureDeviceStatusExtension::GetTemperatureReading(int index, std::wstring& name, int& value) const
{
    if (!InRange(m_vTemperatureReadings, index))
        return false;
    const SDynamicTemperatureReading& reading = m_vTemperatureReadings[static_cast<size_t>(index)];
    name = reading.m_wsName;
    value = reading.m_iValue;
    return true;
}

// Counts the ports whose value differs from their own default, whichever way round. Ports with
// value and default 1/0, 0/0 and 0/1 give 2, so a port that rests at 1 is in alarm at 0.
int CCaptureDeviceStatusExtension::GetNumInputPortsInAlarmState() const
{
    int count = 0;
    for (const SDynamicInPortProperties& port : m_vDynamicInputPorts)
        if (port.m_iValue != port.m_iDefaultValue)
            ++count;
    return count;
}

// Only one event type concerns this record; others return false and leave it alone. Any nonzero
// event value means supported.
bool CCaptureDeviceStatusExtension::ApplyEvent(const SCaptureDeviceEvent& event)
{
    if (event.m_eetType != SCaptureDeviceEvent::ET_GLOBAL_TIME_SUPPORT)
        return false;
    return EnableGPSGlobalTimeSupport(event.m_iValue != 0);
}

bool CCaptureDeviceStatusExtension::ApplyMonitorMessage(const SMonitorMessage& message)
{
    // Must start as false because the setters never clear it. A repeated input port or temperature
    // report with the same numbers therefore returns false, as does one with an empty name.
    bool changed = false;
    switch (message.m_emtType)
    {
    case SMonitorMessage::MT_DYNAMIC_INPUT_PORT_DEFINITION:
        SetDynamicInputPortProperties(message.m_iIndex, message.m_wsName, message.m_iValue, message.m_iDefaultValue,
                                      changed);
        return changed;
    case SMonitorMessage::MT_DYNAMIC_OUTPUT_PORT_DEFINITION:
        SetDynamicOutputPortProperties(message.m_iIndex, message.m_wsName, message.m_iValue);
        return true;
    case SMonitorMessage::MT_DYNAMIC_INPUT_PORT_REMOVED:
        RemoveDynamicInputPort(message.m_iIndex, message.m_wsName);
        return true;
    case SMonitorMessage::MT_DYNAMIC_OUTPUT_PORT_REMOVED:
        RemoveDynamicOutputPort(message.m_iIndex, message.m_wsName);
        return true;
    case SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING:
        SetDynamicTemperatureReading(message.m_iIndex, message.m_wsName, message.m_iValue, changed);
        return changed;
    case SMonitorMessage::MT_DYNAMIC_TEMPERATURE_READING_REMOVED:
        RemoveDynamicTemperatureReading(message.m_iIndex, message.m_wsName);
        return true;
    case SMonitorMessage::MT_DEVICE_TIMESTAMP_SYNC:
        // The device timestamp comes first and the NTP time second. Both have the same type, so
        // swapping them would compile without complaint and store the pair the wrong way round.
        SetTimestampSync(static_cast<unsigned long long>(message.m_llTimestamp),
                         static_cast<unsigned long long>(message.m_llNTPTime));
        return true;
    case SMonitorMessage::MT_DEVICE_STORAGE_CONDITIONS:
        m_spStorage.m_llSize = message.m_llSize;
        m_spStorage.m_esfsFunctionalState = message.m_esfsFunctionalState;
        return true;
    default:
        return false;
    }
}

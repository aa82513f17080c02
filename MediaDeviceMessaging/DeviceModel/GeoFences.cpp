/*
 * Converts a device's fences to and from XML and tracks for each whether the device is inside it.
 * One flag sets the direction of every SyncXML, so a single sequence of calls serves both reading
 * and writing, from the list down to the vertices. Zone events find a fence by its position and
 * update its inside flag, which the alarm check uses to choose between entry and exit settings.
 */
#include "DeviceModel/GeoFences.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

} // namespace

void SGeoFence::SVertex::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Latitude", bSave, m_dLatitude);
    SyncAttribute(element, L"vuz:Longitude", bSave, m_dLongitude);
}

void SGeoFence::SPolygon::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncVector(L"vuz:Vertex", NS, element, bSave, m_vVertices);
}

void SGeoFence::SDeviceActionsConfig::Reset()
{
    m_iOutputPortIndex = -1;
    m_iOutputPortValue = 0;
    m_bSMS = false;
    m_bAlarm = false;
}

void SGeoFence::SDeviceActionsConfig::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:SMS", bSave, m_bSMS);
    SyncAttribute(element, L"vuz:Alarm", bSave, m_bAlarm);
    CEasyXMLNode port = element.SyncChild(L"vuz:OutputPort", NS, bSave);
    SyncAttribute(port, L"vuz:Index", bSave, m_iOutputPortIndex);
    SyncAttribute(port, L"vuz:Value", bSave, m_iOutputPortValue);
}

void SGeoFence::Reset()
{
    m_wsName.clear();
    m_iColor = 0;
    m_bInside = false;
    m_pBoundary.m_vVertices.clear();
    m_dacEntry.Reset();
    m_dacExit.Reset();
}

void SGeoFence::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncAttribute(element, L"vuz:Color", bSave, m_iColor);
    SyncAttribute(element, L"vuz:Inside", bSave, m_bInside);
    CEasyXMLNode boundary = element.SyncChild(L"vuz:Boundary", NS, bSave);
    // Without a valid node the polygon is left as it was, so reading into a reused fence keeps its
    // earlier vertices unless Reset ran first. The entry and exit settings below behave the same
    // way.
    if (boundary.IsValid())
        m_pBoundary.SyncXML(boundary, bSave);
    CEasyXMLNode entry = element.SyncChild(L"vuz:Entry", NS, bSave);
    if (entry.IsValid())
        m_dacEntry.SyncXML(entry, bSave);
    CEasyXMLNode exit = element.SyncChild(L"vuz:Exit", NS, bSave);
    if (exit.IsValid())
        m_dacExit.SyncXML(exit, bSave);
}

void SGeoFences::SyncXML(CEasyXMLNode& parent, bool bSave)
{
    SyncVector(L"vuz:Fence", NS, parent, bSave, m_vFences);
}

bool SGeoFences::GetZoneName(int index, std::wstring& name) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_vFences.size())
        return false;
    name = m_vFences[index].m_wsName;
    return true;
}

bool SGeoFences::ApplyEvent(const SCaptureDeviceEvent& event)
{
    bool entry = event.m_eetType == SCaptureDeviceEvent::ET_ZONE_ENTRY;
    if (!entry && event.m_eetType != SCaptureDeviceEvent::ET_ZONE_EXIT)
        return false;
    if (event.m_iIndex < 0 || static_cast<size_t>(event.m_iIndex) >= m_vFences.size())
        return true;
    SGeoFence& fence = m_vFences[event.m_iIndex];
    // Compared before the flag is overwritten, so a repeated event reports no change: a second
    // entry while already inside returns false, the exit after it returns true.
    bool changed = fence.m_bInside != entry;
    fence.m_bInside = entry;
    return changed;
}

bool SGeoFences::IsAlarmState() const
{
    // The inside flag picks which alarm counts. A fence starts as outside, so one with only its
    // exit alarm set already makes this true before the device has ever entered it.
    for (const SGeoFence& fence : m_vFences)
        if (fence.m_bInside ? fence.m_dacEntry.m_bAlarm : fence.m_dacExit.m_bAlarm)
            return true;
    return false;
}

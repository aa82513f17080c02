/*
 * Binds the list of running recordings to XML, each entry handling its own attributes and
 * children, with one set of calls for both directions.
 */
#include "Wire/MediaRecorderStatus.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"

// Both channels start at -1, meaning none, so a new entry claims no stream until an index is set.
SMediaRecorderStatus::SRecordingProperties::SRecordingProperties()
    : m_iRecordingID(-1), m_iDeviceID(0), m_iVideoChannel(-1), m_iAudioChannel(-1), m_bManual(false)
{
}

void SMediaRecorderStatus::SRecordingProperties::SyncXML(CEasyXMLNode& element, bool bSave)
{
    const wchar_t* const ns = g_wszProductNamespaceURI;
    SyncXMLAttributeValue(element, L"vuz:Identifier", ns, bSave, m_iRecordingID);
    SyncXMLAttributeValue(element, L"vuz:Manual", ns, bSave, m_bManual);
    SyncXMLChildValue(element, L"vuz:DeviceID", ns, bSave, m_iDeviceID);
    // Both channel elements are bound whatever the index, so when writing, a missing stream
    // travels as -1 rather than as an absent element.
    CEasyXMLNode video = element.SyncChild(L"vuz:VideoChannel", ns, bSave);
    SyncXMLAttributeValue(video, L"vuz:Index", ns, bSave, m_iVideoChannel);
    CEasyXMLNode audio = element.SyncChild(L"vuz:AudioChannel", ns, bSave);
    SyncXMLAttributeValue(audio, L"vuz:Index", ns, bSave, m_iAudioChannel);
}

void SMediaRecorderStatus::SyncXML(CEasyXMLNode& element, bool bSave)
{
    CEasyXMLNode recordings = element.SyncChild(L"vuz:Recordings", g_wszProductNamespaceURI, bSave);
    SyncVector(L"vuz:Recording", g_wszProductNamespaceURI, recordings, bSave, m_vRecordings);
}

#include "Streaming/StreamingMap.h"

#include <cstring>

#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Streaming/MediaStream.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

bool SameSource(const SStreamSource& a, const SStreamSource& b)
{
    return a.m_iDeviceID == b.m_iDeviceID && a.m_esctChannelType == b.m_esctChannelType &&
           a.m_iChannelIndex == b.m_iChannelIndex;
}
} // namespace

CStreamingMap::CStreamingMap(CMessagingProtocolManagement* hub) : m_pmpmHub(hub)
{
}

CStreamingMap::~CStreamingMap()
{
    for (CMediaStream* stream : m_vStreams)
        stream->Release();
}

void CStreamingMap::Disconnect(const SStreamTarget& target, std::vector<SStreamSource>& sources)
{
    CFunctionSwitch fs("SM::D");
    std::vector<CMediaStream*> gone;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (size_t i = 0; i < m_vStreams.size();)
        {
            CMediaStream* stream = m_vStreams[i];
            if (stream->RemoveTarget(target) && stream->GetTargetsCount() == 0)
            {
                sources.push_back(stream->GetSource());
                gone.push_back(stream);
                m_vStreams.erase(m_vStreams.begin() + static_cast<long>(i));
            }
            else
                ++i;
        }
    }
    for (CMediaStream* stream : gone)
        stream->Release();
}

void CStreamingMap::DisconnectDevice(int device)
{
    CFunctionSwitch fs("SM::DD");
    std::vector<CMediaStream*> gone;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (size_t i = 0; i < m_vStreams.size();)
        {
            if (m_vStreams[i]->GetSource().m_iDeviceID == device)
            {
                gone.push_back(m_vStreams[i]);
                m_vStreams.erase(m_vStreams.begin() + static_cast<long>(i));
            }
            else
                ++i;
        }
    }
    for (CMediaStream* stream : gone)
        stream->Release();
}

void CStreamingMap::HandlePeriodComplete()
{
}

CMediaStream* CStreamingMap::GetMediaStream(const SStreamSource& source, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (CMediaStream* stream : m_vStreams)
    {
        if (SameSource(stream->GetSource(), source))
        {
            scope.Assign(stream);
            return stream;
        }
    }
    return nullptr;
}

int CStreamingMap::GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination destination,
                                      CMemBlockPtr& header)
{
    CStickyScope scope;
    CMediaStream* stream = GetMediaStream(source, scope);
    void* bytes = nullptr;
    int size = stream ? stream->GetMP4StreamHeader(destination, &bytes) : 0;
    if (size <= 0 || !bytes)
        return 0;
    unsigned char* copy = header.ResizeIfNeeded(static_cast<unsigned int>(size));
    if (!copy)
        return 0;
    std::memcpy(copy, bytes, static_cast<size_t>(size));
    return size;
}

bool CStreamingMap::AddMediaStream(CMediaStream* stream)
{
    if (!stream)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (CMediaStream* present : m_vStreams)
    {
        if (SameSource(present->GetSource(), stream->GetSource()))
            return false;
    }
    stream->AddRef();
    m_vStreams.push_back(stream);
    return true;
}

void CStreamingMap::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event)
{
    CFunctionSwitch fs("SM::ACDE");
    if (event.m_iValue != 0)
        return;
    SStreamSource source;
    source.m_iDeviceID = event.m_iDeviceID;
    source.m_iChannelIndex = event.m_iIndex;
    switch (event.m_eetType)
    {
    case SCaptureDeviceEvent::ET_VIDEO_CHANNEL_ENABLED:
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        break;
    case SCaptureDeviceEvent::ET_AUDIO_CHANNEL_ENABLED:
        source.m_esctChannelType = SCT_AUDIO_STREAM;
        break;
    case SCaptureDeviceEvent::ET_SERIAL_PORT_ENABLE:
        source.m_esctChannelType = SCT_SERIAL_PORT_STREAM;
        break;
    default:
        return;
    }
    CMediaStream* gone = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (size_t i = 0; i < m_vStreams.size(); ++i)
        {
            if (SameSource(m_vStreams[i]->GetSource(), source))
            {
                gone = m_vStreams[i];
                m_vStreams.erase(m_vStreams.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    if (gone)
        gone->Release();
}

namespace
{
// Local targets form one set, monitors and guests the other.
bool SameTargetSet(const SStreamTarget& a, const SStreamTarget& b)
{
    return (a.m_iKind == SStreamTarget::KIND_LOCAL) == (b.m_iKind == SStreamTarget::KIND_LOCAL);
}

bool SameTarget(const SStreamTarget& a, const SStreamTarget& b)
{
    return a.m_iKind == b.m_iKind && a.m_uiIdentifier == b.m_uiIdentifier;
}
} // namespace

CMediaStream* CStreamingMap::Connect(const SStreamSource& source, const SStreamTarget& target, bool& mustStart,
                                     bool& firstOfSet, IXMLLogger*, unsigned long long, CStickyScope& scope)
{
    CFunctionSwitch fs("SM::C");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMediaStream* stream = nullptr;
    for (CMediaStream* present : m_vStreams)
    {
        if (SameSource(present->GetSource(), source))
        {
            stream = present;
            break;
        }
    }
    if (!stream)
    {
        stream = new AutoDeleteThreadObjectImpl<CMediaStream>(source, m_pmpmHub);
        stream->AddRef();
        m_vStreams.push_back(stream);
    }
    CStreamTargetsVector targets;
    stream->GetStreamTargets(targets);
    mustStart = targets.Size() == 0;
    firstOfSet = true;
    for (const SStreamTarget& present : targets.Targets())
    {
        if (!SameTarget(present, target) && SameTargetSet(present, target))
            firstOfSet = false;
    }
    stream->AddTarget(target);
    scope.Assign(stream);
    return stream;
}

void CStreamingMap::Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& gone, bool& setEmpty)
{
    CFunctionSwitch fs("SM::D2");
    CMediaStream* erased = nullptr;
    gone = true;
    setEmpty = true;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (size_t i = 0; i < m_vStreams.size(); ++i)
        {
            CMediaStream* stream = m_vStreams[i];
            if (!SameSource(stream->GetSource(), source))
                continue;
            stream->RemoveTarget(target);
            CStreamTargetsVector targets;
            stream->GetStreamTargets(targets);
            for (const SStreamTarget& present : targets.Targets())
            {
                if (SameTargetSet(present, target))
                    setEmpty = false;
            }
            gone = targets.Size() == 0;
            if (gone)
            {
                erased = stream;
                m_vStreams.erase(m_vStreams.begin() + static_cast<long>(i));
            }
            break;
        }
    }
    if (erased)
        erased->Release();
}

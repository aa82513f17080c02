/*
 * Owns one counted reference to each live stream, found by its source, and ties the stream's life
 * to its targets: Connect creates a stream on demand, and the Disconnect calls, device events and
 * status reports drop it. m_meExclusion serializes these operations and may be held while a
 * stream's own mutex is taken. Insertions and removals also take m_meLookup, inside m_meExclusion,
 * so the encoder header look-up can read the map under m_meLookup alone. Callers get streams
 * through a CStickyScope, which keeps them usable after they leave the map.
 */
#include "Streaming/StreamingMap.h"

#include <limits>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Send flags of the restart commands.
const unsigned int RESTART_COMMAND_FLAGS = 4;
} // namespace

CStreamingMap::CStreamingMap(IMediaStreamManagement* hub) : m_pmsmHub(hub)
{
}

CStreamingMap::~CStreamingMap()
{
    DisconnectEverything();
}

CMediaStream* CStreamingMap::GetMediaStream(const SStreamSource& source, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMediaStream* stream = m_mapStreams.Lookup(source);
    // The scope takes its reference while the mutex is still held; otherwise a Disconnect on
    // another thread could release the last one before the caller uses the stream.
    scope.Assign(stream);
    return stream;
}

// Avoids m_meExclusion because a recorder can call this while a stream mutex is held, whereas
// Connect takes a stream mutex inside m_meExclusion; waiting for it here could deadlock. The
// result is 0 both for an unknown source and for a stream without a header.
int CStreamingMap::GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination destination,
                                      CMemBlockPtr& header)
{
    // A stream stays in the map, with the map's reference, while the look-up lock is held.
    CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
    TStreams::iterator entry = m_mapStreams.find(source);
    return entry == m_mapStreams.end() ? 0 : entry->second->GetMP4StreamHeader(destination, header);
}

// Finds or creates the stream and adds the target in one hold of m_meExclusion, so no Disconnect
// can see the new stream without targets and erase it in between. The logger and maxDelay apply to
// a newly made stream only; an existing one keeps its own.
CMediaStream* CStreamingMap::Connect(const SStreamSource& source, const SStreamTarget& target, bool& started,
                                     bool& firstOfSet, IXMLLogger* logger, unsigned long long maxDelay,
                                     CStickyScope& scope)
{
    CFunctionSwitch fs("SM::C");
    // A guest's channel goes with it into the stream, so that the distribution reaches it
    // without a look-up.
    CStickyScope guestScope;
    CGuestMonitorChannel* guest = target.m_iKind == SStreamTarget::KIND_GUEST && m_pgmcmGuestChannels
                                      ? m_pgmcmGuestChannels->FindChannel(target.m_uiIdentifier, guestScope)
                                      : nullptr;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    started = false;
    CMediaStream* stream;
    TStreams::iterator entry = m_mapStreams.find(source);
    if (entry == m_mapStreams.end())
    {
        stream = new AutoDeleteThreadObjectImpl<CMediaStream>();
        // This reference belongs to the map and is given back by whichever call removes the entry.
        stream->AddRef();
        stream->SetManagement(m_pmsmHub);
        stream->SetLogger(logger);
        stream->SetMaxDelay(maxDelay);
        // The hub and the source have to be set before the packet store is sized, because the hub
        // estimates the packet rate by source.
        stream->SetSource(source);
        stream->UpdateCodec();
        stream->UpdatePacketsMap();
        stream->SetSendingScheduler(m_pmsmHub ? m_pmsmHub->GetSendingScheduler() : nullptr);
        // The stream is published last: once m_meLookup is free, a header look-up can reach it
        // without waiting for m_meExclusion.
        CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
        m_mapStreams.emplace(source, stream);
        started = true;
    }
    else
    {
        stream = entry->second;
        // A stream can be in the map without targets, for example after AddMediaStream, so its
        // first target counts as a start too.
        started = stream->GetTargetsCount() == 0;
    }
    stream->AddTarget(target, firstOfSet, guest);
    scope.Assign(stream);
    return stream;
}

// Removes one target and, if the stream is then no longer required, the stream itself. ended is
// also true when there was no such stream; in that case emptied keeps the value the caller gave
// it.
void CStreamingMap::Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& ended, bool& emptied)
{
    CFunctionSwitch fs("SM::D2");
    ended = true;
    CMediaStream* erased = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_mapStreams.empty())
            return;
        TStreams::iterator entry = m_mapStreams.find(source);
        if (entry == m_mapStreams.end())
            return;
        CMediaStream* stream = entry->second;
        stream->RemoveTarget(target, emptied);
        ended = stream->IsNotRequired();
        if (!ended)
            return;
        CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
        m_mapStreams.erase(entry);
        // The map's reference passes to this local pointer, so the stream outlives the erase and
        // is let go after both mutexes are released.
        erased = stream;
    }
    // Called explicitly because another holder's reference may keep the stream alive past the
    // Release below.
    erased->ReleaseResources();
    erased->Release();
}

// Takes the target out of every stream and reports the sources of those erased. The test is
// whether a stream is still required, not whether it had this target, so a stream that was already
// idle is erased and reported as well.
void CStreamingMap::Disconnect(const SStreamTarget& target, CStreamSourcesVector& ended)
{
    CFunctionSwitch fs("SM::D");
    ended.clear();
    std::vector<CMediaStream*> gone;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (TStreams::iterator entry = m_mapStreams.begin(); entry != m_mapStreams.end();)
        {
            entry->second->RemoveTarget(target);
            if (!entry->second->IsNotRequired())
            {
                ++entry;
                continue;
            }
            // The key and the pointer are copied out first, since erasing destroys the entry;
            // erase then returns the next position for the loop.
            ended.push_back(entry->first);
            gone.push_back(entry->second);
            CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
            entry = m_mapStreams.erase(entry);
        }
    }
    // The last reference may go here; the destructor gives the packets back.
    for (CMediaStream* stream : gone)
        stream->Release();
}

// Unlike the overload it calls, which clears its list first, this one appends to what the caller's
// vector already holds.
void CStreamingMap::Disconnect(const SStreamTarget& target, std::vector<SStreamSource>& ended)
{
    CStreamSourcesVector keys;
    Disconnect(target, keys);
    ended.insert(ended.end(), keys.begin(), keys.end());
}

// Drops the stream whatever targets it still has.
void CStreamingMap::Disconnect(const SStreamSource& source)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_mapStreams.empty())
        EraseStream_Unprotected(source);
}

// The caller must hold m_meExclusion. Returns how many targets the stream still had, so 0 means
// either no stream or one without targets.
int CStreamingMap::EraseStream_Unprotected(const SStreamSource& source)
{
    TStreams::iterator entry = m_mapStreams.find(source);
    if (entry == m_mapStreams.end())
        return 0;
    CMediaStream* stream = entry->second;
    {
        CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
        m_mapStreams.erase(entry);
    }
    // Counted before the Release, which may destroy the stream.
    int targets = stream->GetTargetsCount();
    stream->Release();
    return targets;
}

void CStreamingMap::DisconnectDevice(int device)
{
    CFunctionSwitch fs("SM::DD");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The streams are ordered by device first: the device's own run of them.
    SStreamSource first;
    first.m_iDeviceID = device;
    // The smallest type and index make this key sort ahead of the device's real ones. For device 7
    // the walk starts at its first stream and stops at the first key of a higher device.
    first.m_esctChannelType = static_cast<ESourceChannelType>(std::numeric_limits<int>::min());
    first.m_iChannelIndex = std::numeric_limits<int>::min();
    for (TStreams::iterator entry = m_mapStreams.lower_bound(first);
         entry != m_mapStreams.end() && entry->first.m_iDeviceID == device;)
    {
        CMediaStream* stream = entry->second;
        {
            CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
            entry = m_mapStreams.erase(entry);
        }
        stream->Release();
    }
}

void CStreamingMap::DisconnectEverything()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    TStreams streams;
    {
        CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
        // The swap empties the map in one step, so a header look-up finds either all streams or
        // none and does not wait while the streams are released.
        streams.swap(m_mapStreams);
    }
    for (const TStreams::value_type& entry : streams)
        entry.second->Release();
}

void CStreamingMap::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event)
{
    CFunctionSwitch fs("SM::ACDE");
    // Only the value 0, a channel being switched off, ends a stream; for other values the map
    // stays as it is.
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
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_mapStreams.empty())
        EraseStream_Unprotected(source);
}

// Works in two stages: under the mutex it erases the streams of disabled channels and collects the
// enabled ones that have a stream, then it sends the restart commands with the mutex released.
// With video channels 0 to 2, streams on 0 and 1, and channel 1 disabled, stream 1 is erased and,
// if requestAgain is set, the video command lists only index 0.
void CStreamingMap::ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, CCaptureDeviceChannelsMap* devices,
                                             bool requestAgain)
{
    CFunctionSwitch fs("SM::ACDS");
    SCaptureDeviceCommand commands[2];
    const ESourceChannelType types[2] = {SCT_VIDEO_STREAM, SCT_AUDIO_STREAM};
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_mapStreams.empty())
            return;
        for (int kind = 0; kind < 2; ++kind)
        {
            SCaptureDeviceCommand& command = commands[kind];
            command.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING_MULTIPLE_CHANNELS;
            command.m_iDeviceID = status.m_iDeviceID;
            command.m_sctMediaType = types[kind];
            // Only channels the status lists are examined; a stream with a higher index is left
            // alone.
            int channels = static_cast<int>(kind == 0 ? status.m_vVideoChannels.size() : status.m_vAudioChannels.size());
            for (int index = 0; index < channels; ++index)
            {
                SStreamSource source;
                source.m_iDeviceID = status.m_iDeviceID;
                source.m_esctChannelType = types[kind];
                source.m_iChannelIndex = index;
                bool enabled = kind == 0 ? status.IsVideoChannelEnabled(index) : status.IsAudioChannelEnabled(index);
                if (!enabled)
                    EraseStream_Unprotected(source);
                else if (requestAgain && m_mapStreams.count(source) > 0)
                    command.m_viIndices.push_back(index);
            }
        }
    }
    // Without a devices map the erasures above still stand; only the restart commands are left
    // out.
    if ((commands[0].m_viIndices.empty() && commands[1].m_viIndices.empty()) || !devices)
        return;
    CStickyScope deviceScope;
    CCaptureDeviceChannel* device = devices->FindDevice(status.m_iDeviceID, deviceScope);
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = device ? device->GetDefaultConnectionContext(contextScope) : nullptr;
    if (!context)
        return;
    // The two scopes above stay in force until the function returns, which covers both sends. A
    // media type with nothing to restart gets no command.
    for (SCaptureDeviceCommand& command : commands)
        if (!command.m_viIndices.empty())
            context->SendMessage(command, RESTART_COMMAND_FLAGS);
}

int CStreamingMap::GetDeviceStreamSources(int device, CStreamSourcesVector& sources)
{
    sources.clear();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const TStreams::value_type& entry : m_mapStreams)
        if (entry.first.m_iDeviceID == device)
            sources.push_back(entry.first);
    return static_cast<int>(sources.size());
}

int CStreamingMap::GetStreamSources(CStreamSourcesVector& sources)
{
    sources.clear();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const TStreams::value_type& entry : m_mapStreams)
        sources.push_back(entry.first);
    return static_cast<int>(sources.size());
}

void CStreamingMap::HandlePeriodComplete()
{
    // Held for the whole pass, so no stream joins or leaves between the first and the last one
    // handled.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const TStreams::value_type& entry : m_mapStreams)
        entry.second->HandlePeriodComplete();
}

unsigned int CStreamingMap::GetDeviceLastFrameStartCountSummary(int device)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    unsigned int sum = 0;
    // A frame rate counts pictures: the audio streams' frames are left out.
    for (const TStreams::value_type& entry : m_mapStreams)
        if (entry.first.m_iDeviceID == device && entry.first.m_esctChannelType == SCT_VIDEO_STREAM)
            sum += entry.second->GetLastPeriodFrameStartCount();
    return sum;
}

// Writes one line per stream and stops at the first piece that does not fit. The returned length
// covers complete pieces only, so it can end after a stream's heading when its own report was too
// long.
int CStreamingMap::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int used = 0;
    for (const TStreams::value_type& entry : m_mapStreams)
    {
        int written = mu::SNPrintF(buffer + used, size - used, "Stm dev=%d cht=%d ch=%d ", entry.first.m_iDeviceID,
                                   static_cast<int>(entry.first.m_esctChannelType), entry.first.m_iChannelIndex);
        if (written < 0 || written >= size - used)
            break;
        used += written;
        written = entry.second->ReportState(buffer + used, size - used);
        if (written < 0 || written >= size - used)
            break;
        used += written;
        written = mu::SNPrintF(buffer + used, size - used, "\r\n");
        if (written < 0 || written >= size - used)
            break;
        used += written;
    }
    return used;
}

bool CStreamingMap::AddMediaStream(CMediaStream* stream)
{
    if (!stream)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMutexProtection lookup(m_meLookup, WAIT_FOREVER);
    // A source already present keeps its stream, and the one offered gains no reference.
    if (!m_mapStreams.emplace(stream->GetSource(), stream).second)
        return false;
    // Taken while both mutexes are held, so no other call can remove the entry and release this
    // reference before it exists. The caller's own reference is untouched.
    stream->AddRef();
    return true;
}

int CStreamingMap::GetStreamsCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapStreams.size());
}

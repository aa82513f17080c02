// Live streams after the access tables changed: every monitor and guest player of the
// streams concerned is judged again by the rule that let it join, with the users its
// connection carries now; one no longer allowed leaves the stream, a guest player with its
// connection.

#include "Hub/MessagingProtocolManagement.h"

#include <set>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/StreamSource.h"
#include "Connections/StreamTarget.h"
#include "Data/XMLLogMessage.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamTargetsVector.h"
#include "Streaming/StreamingMap.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

// What a monitor's "Start Streaming" needs (the device command filter joins it to the stream
// once the command passed).
EDeviceAccessLevel MonitorStreamLevel()
{
    return SCaptureDeviceCommand::GetRequiredAccessLevelForCommand(SCaptureDeviceCommand::CT_START_STREAMING);
}

// A guest is attached with "Passive" and then starts its streams with the same command.
EDeviceAccessLevel GuestStreamLevel()
{
    EDeviceAccessLevel command = MonitorStreamLevel();
    return command > EDAL_LEVEL_PASSIVE ? command : EDAL_LEVEL_PASSIVE;
}

} // namespace

void CMessagingProtocolManagement::RecheckLiveStreamAccess(const std::vector<int>& devices, bool everyDevice)
{
    CFunctionSwitch fs("MPM::RLSA");
    CStreamingMap* streams = m_psmStreaming;
    if (m_bShuttingDown || !streams)
        return;
    CStreamSourcesVector sources;
    if (everyDevice)
        streams->GetStreamSources(sources);
    else
    {
        std::set<int> named(devices.begin(), devices.end());
        CStreamSourcesVector own;
        for (int device : named)
        {
            streams->GetDeviceStreamSources(device, own);
            sources.insert(sources.end(), own.begin(), own.end());
        }
    }
    // A guest let go has left all its streams.
    std::set<unsigned int> released;
    for (const SStreamSource& source : sources)
    {
        // The targets of this moment; each is judged without the stream's lock.
        CStreamTargetsVector targets;
        {
            CStickyScope scope;
            CMediaStream* stream = streams->GetMediaStream(source, scope);
            if (!stream)
                continue;
            stream->GetStreamTargets(targets);
        }
        for (const SStreamTarget& target : targets)
        {
            if (target.m_iKind == SStreamTarget::KIND_MONITOR)
                RecheckMonitorStreamTarget(source, target);
            else if (target.m_iKind == SStreamTarget::KIND_GUEST && released.count(target.m_uiIdentifier) == 0 &&
                     !RecheckGuestStreamTarget(source, target))
                released.insert(target.m_uiIdentifier);
        }
    }
}

void CMessagingProtocolManagement::RecheckMonitorStreamTarget(const SStreamSource& source, const SStreamTarget& target)
{
    CStickyScope channelScope;
    CMonitorChannel* channel =
        m_pmcmMonitorChannels ? m_pmcmMonitorChannels->FindMonitorChannel(target.m_uiIdentifier, channelScope) : nullptr;
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = channel ? channel->GetConnectionContext(contextScope) : nullptr;
    if (channel && !context)
        return; // between connections: nothing reaches it, and nobody to judge
    if (context)
    {
        // The connection judged as it is now: its monitor channel must still be this one.
        CStickyScope currentScope;
        CMonitorChannel* current = context->GetMonitorChannel(currentScope);
        if (context->IsServerOpenedLink() ||
            (current == channel && IsDeviceAccessSufficient(source.m_iDeviceID, context, MonitorStreamLevel())))
            return;
    }
    bool ended = true;
    bool emptied = true;
    m_psmStreaming->Disconnect(source, target, ended, emptied);
    LogLiveStreamAccessWithdrawn(context, source);
    // As a monitor's own "Stop Streaming": a stream left without targets stops at its device.
    if (ended)
        StopStreaming(source);
    else
    {
        CMediaRecorderConfiguration* recording = GetLocalRecorderConfigPtr();
        if (recording && recording->m_bRecordMediaTraffic)
            StopUnnecessaryMediaTrafficRecording(source);
    }
}

bool CMessagingProtocolManagement::RecheckGuestStreamTarget(const SStreamSource& source, const SStreamTarget& target)
{
    const unsigned int id = target.m_uiIdentifier;
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = nullptr;
    {
        CStickyScope scope;
        CGuestMonitorChannel* guest = m_pgmcmGuestChannels ? m_pgmcmGuestChannels->FindChannel(id, scope) : nullptr;
        if (!guest)
        {
            // Its connection has ended: it has no place in any stream.
            DisconnectStreamTarget(SStreamTarget::KIND_GUEST, id);
            return false;
        }
        context = guest->GetConnectionContext(contextScope);
    }
    if (!context || IsDeviceAccessSufficient(source.m_iDeviceID, context, GuestStreamLevel()))
        return true;
    LogLiveStreamAccessWithdrawn(context, source);
    if (!context->IsAccepted() || context->GetGuestMonitorChannelID() != id)
    {
        DisconnectStreamTarget(SStreamTarget::KIND_GUEST, id);
        return false;
    }
    // As when its device leaves: the guest goes from the map and from every stream.
    ReleaseGuestMonitorOfConnection(*context);
    switch (context->GetConnectionFormatValue())
    {
    case ECF_RTSP:
        // The session lives with its connection; what was queued for the player goes first.
        context->EndHTTPAfterReply(nullptr, IBaseLogger::SEV_WARNING);
        break;
    case ECF_RTMP:
        context->DisconnectGracefully();
        break;
    default:
        // HTTP-FLV: the answer lasts until the close, which goes on now that the guest is gone.
        break;
    }
    return false;
}

void CMessagingProtocolManagement::LogLiveStreamAccessWithdrawn(CMessagingConnnectionContext* context,
                                                               const SStreamSource& source)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(L"Live stream access withdrawn");
    record.AddParameter(L"Device ID", source.m_iDeviceID);
    record.AddParameter(L"ChType", static_cast<int>(source.m_esctChannelType));
    record.AddParameter(L"ChIndex", source.m_iChannelIndex);
    if (context)
        context->AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

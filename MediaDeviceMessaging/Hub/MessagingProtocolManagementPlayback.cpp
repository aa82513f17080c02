// The playback branch of the storage commands: access checks and the playback agents.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Storage/PlaybackAgentsCollection.h"
#include "Wire/CaptureDeviceCommand.h"

// Runs a playback command either on the executor it was meant for or, when that executor is the
// hub's own recorders collection, through the playback agents. A null sender stands for the server
// itself and skips the permission check, while a command from a peer needs a monitor channel and a
// device right.
void CMessagingProtocolManagement::ExecutePlaybackCommand(ILocalStorageCommandExecutor* executor,
                                                          const SCaptureDeviceCommand& command,
                                                          CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::EPC");
    CMediaRecordersCollection* recorders = m_pmrcRecorders;
    // The cast to the interface comes first because a base subobject can have another address than
    // the whole object.
    bool ownServices = recorders && executor == static_cast<ILocalStorageCommandExecutor*>(recorders);
    if (!ownServices || !m_ppacPlaybackAgents)
    {
        // Another executor, or a hub without agents, takes the command as it is, before the checks
        // below.
        executor->HandlePlaybackCommand(command, sender);
        return;
    }
    CPlaybackAgentsCollection::SRequester requester;
    if (sender)
    {
        // Whatever its machine role says, a peer's command is checked: only the server's
        // own commands pass unchecked.
        requester.m_bChecked = true;
        // The scope ends with this block, so the identifier is copied out of the channel here.
        CStickyScope scope;
        CMonitorChannel* monitor = sender->GetMonitorChannel(scope);
        requester.m_uiMonitorID = monitor ? monitor->GetMonitorChannelID() : 0;
        // Every agent plays one device's recordings: the right to play them decides.
        if (!monitor)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                const wchar_t* name = command.GetCommandName();
                CXMLLogMessage record(L"Playback command refused");
                record.AddParameter(L"Reason", L"No monitor channel");
                record.AddParameter(L"Command", name ? name : L"");
                sender->AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            SendCommandRejection(command, *sender);
            return;
        }
        // The lambda holds plain pointers to the hub and the sender, so it may be called only
        // while both are alive.
        requester.m_fnMayPlayDevice = [this, sender](int device) {
            return VerifyFeatureContextPermissions(device, EDF_PLAYBACK, sender);
        };
    }
    // A refusal is answered to a peer; the server's own refused command has nobody to tell.
    if (m_ppacPlaybackAgents->HandlePlaybackCommand(command, requester) == CPlaybackAgentsCollection::PR_REFUSED &&
        sender)
        SendCommandRejection(command, *sender);
}

void CMessagingProtocolManagement::SetPlaybackAgentLimits(int perMonitor, int total)
{
    if (m_ppacPlaybackAgents)
        m_ppacPlaybackAgents->SetAgentLimits(perMonitor, total);
}

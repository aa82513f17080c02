/*
 * Forwards the export's requests to the hub behind m_pmpmHub, which has to be valid for every
 * call. Nothing is cached, so each call sees the hub's current state.
 */
#include "UserAreaWebExtension/RecordingsExportHubAccess.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/Sticky.h"

IScheduler* CRecordingsExportHubAccess::GetExportScheduler()
{
    return m_pmpmHub->GetLocalStorageScheduler();
}

std::wstring CRecordingsExportHubAccess::GetRecordingsRoot()
{
    CMediaRecorderConfiguration* configuration = m_pmpmHub->GetLocalRecorderConfigPtr();
    return configuration ? configuration->GetRootDir(EFTC_RECORDING) : std::wstring();
}

bool CRecordingsExportHubAccess::SendHTTPContent(int contextIndex, const char* contentType,
                                                 const std::string& content, bool withBody)
{
    // The scope is handed to the lookup and lives until the return, spanning both uses of the
    // context.
    CStickyScope scope;
    CMessagingConnnectionContext* context = m_pmpmHub->GetContextByIndex(contextIndex, scope);
    if (!context)
        return false;
    bool sent = context->SendHTTPContent(contentType, false, content.data(), static_cast<int>(content.size()),
                                         withBody);
    // Cleared even when sending failed, so the connection does not go on waiting for this answer;
    // the caller still gets the send result.
    context->SetHTTPReplyContinues(false);
    return sent;
}

IXMLLogger* CRecordingsExportHubAccess::GetLogger()
{
    return m_pmpmHub->GetLogger();
}

/*
 * Answers the pass-through's questions by handing them to the three hub interfaces it was built
 * with. No connection is remembered between calls: the methods that take an index look the context
 * up anew, so an index whose connection has ended gives CA_GONE or false, or nothing happens. The
 * scope given to a lookup is opened before it and lasts past the last use of the context pointer.
 */
#include "UserAreaWebExtension/DeviceInterfaceHubAccess.h"

#include "Connections/FileTransferHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Hub/IUserAuthentication.h"
#include "Registry/IDeviceInformationManagement.h"
#include "Runtime/Sticky.h"

bool CDeviceInterfaceHubAccess::GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration)
{
    return m_pdimDevices->GetLastDeviceConfig(device, configuration);
}

IDeviceInterfaceHub::EConnectionAccess CDeviceInterfaceHubAccess::CheckConnectionAccess(int contextIndex, int device,
                                                                                        EDeviceAccessLevel level)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, scope);
    // A connection that has gone is told apart from missing rights, so that the caller schedules
    // no challenge for it.
    if (!context)
        return CA_GONE;
    return context->IsDeviceAccessSufficient(device, level) ? CA_SUFFICIENT : CA_INSUFFICIENT;
}

bool CDeviceInterfaceHubAccess::ScheduleUserAuthentication(int contextIndex)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, scope);
    // The null test comes first in the expression, so the context is dereferenced only when one
    // was found.
    return context && m_puaAuthentication->ScheduleRequestUserAuthenticationFromHttpClient(*context);
}

bool CDeviceInterfaceHubAccess::SendToConnection(int contextIndex, const void* data, int length)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, scope);
    return context && context->SendMessage(data, length, nullptr);
}

void CDeviceInterfaceHubAccess::BeginRelayedAnswer(int contextIndex)
{
    CStickyScope scope;
    if (CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, scope))
        context->SetHTTPAnswerFramedByWriter();
}

void CDeviceInterfaceHubAccess::EndOfAnswer(int contextIndex, bool endsConnection)
{
    CStickyScope scope;
    if (CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, scope))
    {
        // The mark that more of the reply is to come is taken off before the answer is completed;
        // EndConnection keeps the same order.
        context->SetHTTPReplyContinues(false);
        context->CompleteHTTPAnswer(endsConnection);
    }
}

void CDeviceInterfaceHubAccess::EndConnection(int contextIndex)
{
    CStickyScope scope;
    if (CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, scope))
    {
        context->SetHTTPReplyContinues(false);
        context->EndHTTPAfterReply(nullptr, IBaseLogger::SEV_WARNING);
    }
}

IXMLLogger* CDeviceInterfaceHubAccess::GetLogger()
{
    return m_pfthConnections->GetLogger();
}

// The hub's identification message handler, the record of handlers not served yet, and the
// preparation of outgoing messages. The other record elements of received XML messages have
// their own files (devices, events, maintenance, monitor messages, commands).

#include "Hub/MessagingProtocolManagement.h"

#include <algorithm>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

void CMessagingProtocolManagement::LogPendingMessageHandler(const wchar_t* handler,
                                                            CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    if (m_bShuttingDown || !LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        return;
    std::wstring element;
    context.GetMessageChildNode(channel).GetName(element);
    CXMLLogMessage record(handler);
    record.AddParameter(L"Element", element.c_str());
    context.AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
}

void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnnectionContext& context,
                                                                      SConnectionChannelContext* channel)
{
    CMonitorIdentification identification;
    CEasyXMLNode element = context.GetMessageChildNode(channel);
    identification.FromXML(element);
    HandleMonitorIdentification(context, identification, true);
    std::fill(identification.m_wsPassword.begin(), identification.m_wsPassword.end(), L'\0');
}

// ---- Outgoing messages ----

bool CMessagingProtocolManagement::PrepareMessage(IXMLAble* record, std::string& text, CMemBlockPtr& block,
                                                  const char** data, int* length)
{
    if (!record || !data || !length)
        return false;
    return mu::PrepareXMLMessage(*record, text, block, data, length, m_pxlLogger);
}


// Connection context: the log records about its connections and the messages it sends, each
// with its fixed set of connection parameters.

#include "Connections/MessagingConnnectionContext.h"

#include "Data/EasyXML.h"
#include "Data/XMLAble.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"

namespace
{

// Builds log records about one conversation and sends them through m_pxlLogger. Each logging
// method first asks LoggerTakes about a severity, so a record nobody wants costs nothing to build,
// then appends the minimal or the maximal parameters and sends it. Names and addresses are copied
// under m_meConnection and added once the lock is free; an empty one is left out of the record.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

void CMessagingConnnectionContext::AppendMinimalConnectionParameters(CXMLLogMessage& record)
{
    std::string remote;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // The reliable name wins and the packet name stands in when it is empty, so a conversation
        // with only a datagram peer still shows its remote address.
        remote = m_sReliableRemoteName.empty() ? m_sPacketRemoteName : m_sReliableRemoteName;
    }
    if (!remote.empty())
        record.AddParameter(L"Remote Address", remote.c_str());
}

void CMessagingConnnectionContext::AppendMaximalConnectionParameters(CXMLLogMessage& record)
{
    // Takes and frees m_meConnection by itself, before the lock below, so the remote and the local
    // values may come from two different moments.
    AppendMinimalConnectionParameters(record);
    std::wstring interfaceName;
    std::string local;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        interfaceName = m_wsInterfaceName;
        local = m_sLocalAddress;
    }
    if (!interfaceName.empty())
        record.AddParameter(L"Interface", interfaceName.c_str());
    if (!local.empty())
        record.AddParameter(L"Local Address", local.c_str());
    // The TCP port goes first: with TCP 0 and UDP 5000 the record shows 5000, and with both 0 it
    // has no local port.
    int port = m_iLocalTCPPort != 0 ? m_iLocalTCPPort : m_iLocalUDPPort;
    if (port != 0)
        record.AddParameter(L"Local Port", port);
}

void CMessagingConnnectionContext::LogStatusMessageWithMinimalConnectionParameters(const wchar_t* text)
{
    // Built for a logger that wants Status records, sent as a warning.
    if (!text || !LoggerTakes(IBaseLogger::SEV_STATUS))
        return;
    CXMLLogMessage record(text);
    AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CMessagingConnnectionContext::LogReliableConnectionBeginning()
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(L"Reliable Connection Beginning");
    AppendMaximalConnectionParameters(record);
    record.AddParameter(L"Port", m_iReliableRemotePort.load());
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CMessagingConnnectionContext::LogReliableConnectionEnding()
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(L"Reliable Connection Ending");
    AppendMaximalConnectionParameters(record);
    record.AddParameter(L"Port", m_iReliableRemotePort.load());
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CMessagingConnnectionContext::LogPacketSessionBeginning(const wchar_t* text)
{
    if (!text || !LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    AppendMaximalConnectionParameters(record);
    record.AddParameter(L"Port", m_iPacketRemotePort.load());
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CMessagingConnnectionContext::LogSendMessage(IXMLAble& record, bool sent)
{
    // A success is offered as SEV_UNDEFINED and a failure as a warning, so a logger can take the
    // failures alone.
    IBaseLogger::Severity severity = sent ? IBaseLogger::SEV_UNDEFINED : IBaseLogger::SEV_WARNING;
    if (!LoggerTakes(severity))
        return;
    // The element name is found by writing the record under a scratch root.
    CEasyXML scratch;
    CEasyXMLNode root = scratch.AddRoot(L"Dummy", nullptr);
    record.ToXML(root);
    CEasyXMLNode element = root.GetFirstChild();
    std::wstring name;
    // A record that writes no element leaves the name empty, and the text is then the bare prefix.
    if (element.IsValid())
        element.GetName(name);
    CXMLLogMessage message(((sent ? L"Sent: " : L"Failed to send: ") + name).c_str());
    std::wstring type;
    if (element.IsValid() && element.GetAttributeValue(L"vuz:Type", type))
        message.AddParameter(L"Type", type.c_str());
    AppendMinimalConnectionParameters(message);
    message.Send(m_pxlLogger, severity);
}

#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "ONVIFWebExtension/SendTextPacketTask.h"
#include "Network/ReturnablePacket.h"

// Discovery is not served yet: datagrams are handed back unread, nothing is announced.

SSendTextPacketTask::SSendTextPacketTask(IPacketsReceiver* listener, const std::string& address, int port,
                                         const std::string& text)
    : m_pprListener(listener), m_strAddress(address), m_strText(text), m_iPort(port)
{
}

void SSendTextPacketTask::TimeArrived(IScheduler*, void*, int, bool& reschedule)
{
    reschedule = false;
    delete this;
}

void SSendTextPacketTask::Abort(IScheduler*, void*, int)
{
    delete this;
}

void CONVIFWebExtension::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, const void*,
                                       int, IReturnablePacket* packet)
{
    if (packet)
        packet->ReturnPacket();
}

void CONVIFWebExtension::AnswerProbe(const SSoapXMLContext&, unsigned int, const char*, int)
{
}

void CONVIFWebExtension::SendHello(const CCaptureDeviceConfiguration&, const std::wstring&)
{
}

void CONVIFWebExtension::SendBye(int, const std::wstring&)
{
}

#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutexProtection.h"

#include "Hub/MessagingProtocolManagement.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CMonitorBehaviorBase::CMonitorBehaviorBase() : m_uiMonitorID(0), m_pmpmHub(nullptr) {}

CMonitorBehaviorBase::~CMonitorBehaviorBase()
{
    ReleaseResources();
}

void CMonitorBehaviorBase::HandleMonitorMessage(const SMonitorMessage&) {}

void CMonitorBehaviorBase::DisplayErrorMessage(const std::wstring& text)
{
    DisplayTextMessage(text);
}

void CMonitorBehaviorBase::HandleBinaryPacket(SBinaryPacketFields&) {}

void CMonitorBehaviorBase::SetMessagingProtocol(CMessagingProtocolManagement* hub)
{
    CMutexProtection lock(m_meHub, WAIT_FOREVER);
    if (hub == m_pmpmHub)
        return;
    if (hub)
        hub->AddRef();
    CMessagingProtocolManagement* previous = m_pmpmHub;
    m_pmpmHub = hub;
    lock.Unlock();
    if (previous)
        previous->Release();
}

CMessagingProtocolManagement* CMonitorBehaviorBase::GetMessagingProtocol(CStickyScope& scope)
{
    CMutexProtection lock(m_meHub, WAIT_FOREVER);
    scope.Assign(m_pmpmHub);
    return m_pmpmHub;
}

void CMonitorBehaviorBase::ReleaseResources()
{
    SetMessagingProtocol(nullptr);
}

void CMonitorBehaviorBase::SendCommandToDevice(SCaptureDeviceCommand&, bool) {}

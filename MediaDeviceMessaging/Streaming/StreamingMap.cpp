#include "Streaming/StreamingMap.h"

#include "Runtime/StateReport.h"

CStreamingMap::CStreamingMap(CMessagingProtocolManagement* hub) : m_pmpmHub(hub)
{
}

CStreamingMap::~CStreamingMap()
{
}

void CStreamingMap::Disconnect(const SStreamTarget& /*target*/, std::vector<SStreamSource>& /*sources*/)
{
    CFunctionSwitch fs("SM::D");
}

void CStreamingMap::DisconnectDevice(int /*device*/)
{
    CFunctionSwitch fs("SM::DD");
}

void CStreamingMap::HandlePeriodComplete()
{
}

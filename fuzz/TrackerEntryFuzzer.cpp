// Hands arbitrary datagrams to the hub's datagram entry as a tracker would send them, with two
// trackers configured: the first input byte chooses the sender's port (one of eight) and
// whether the guest devices are known to the hub, the rest is the datagram. Every packet the
// entry takes goes back to the pool, only configured trackers get contexts (at most one per
// sender port) and device channels, and only under their configured device identifiers.
// Binary packets are left to the DatagramEntry target: on a tracker's context they are
// dispatched, and some are kept by tasks of the sending scheduler, which no thread runs here.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/ConnectionsSet.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/DeviceLocationMap.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"
#include "Support/TrackerTestSupport.h"
#include "Wire/LocationPacket.h"

#include "FuzzCheck.h"

namespace
{

using fuzzsupport::Check;

const int kPorts = 8;

class CFixedReceiver : public IPacketsReceiver
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    int GetPortNumber() override { return 12655; }
    const char* GetListenAddress() override { return "127.0.0.1"; }
    const wchar_t* GetInterfaceName() override { return L"lo"; }
};

struct SFixture
{
    SFixture() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_pHub(m_hub.Get())
    {
        m_guests.Add("359710049057798", 12, L"Bike");
        m_guests.Add("123456789012345", 13, L"Van");
        m_guests.Add("000000000000000", 0, L"Nobody");
    }
    testsupport::CNullLogger m_logger;
    trackertest::CGuestDevices m_guests;
    CFixedReceiver m_receiver;
    contexttest::CHubHolder m_hub;
    CMessagingProtocolManagement* m_pHub;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 2 || size > (1 << 16))
        return 0;
    const uint8_t control = data[0];
    CMessagingProtocolManagement* hub = fixture.m_pHub;
    hub->SetGuestDeviceInformation((control & 0x80) ? nullptr : &fixture.m_guests);
    const int port = 41000 + (control % kPorts);
    const std::string datagram(reinterpret_cast<const char*>(data + 1), size - 1);
    if (datagram.compare(0, 3, "VUZ") == 0)
        return 0;
    hub->ProcessPacket(&fixture.m_receiver, nullptr, "127.0.0.1", port, datagram.data(),
                       static_cast<int>(datagram.size()), nullptr);

    Check(hub->GetBinaryPacketsUsedPoolSize() == 0);
    Check(hub->GetConnectionsSet()->GetNumConnections() <= kPorts);
    int devices = hub->GetCaptureDeviceChannelsMap()->GetNumDevices();
    Check(devices == (hub->HasDevice(12) ? 1 : 0) + (hub->HasDevice(13) ? 1 : 0));
    Check(!hub->HasDevice(0));
    // A stored fix is a real position of a configured tracker, with a time of day at most.
    for (int device : {12, 13})
    {
        SLocationPacket location;
        if (!hub->GetDeviceLocationMap()->FindDeviceLocation(device, location))
            continue;
        Check(location.m_uiFlags & SLocationPacket::LF_POSITION_VALID);
        Check(location.m_dLatitude >= -90 && location.m_dLatitude <= 90);
        Check(location.m_dLongitude >= -180 && location.m_dLongitude <= 180);
        if (location.m_uiFlags & SLocationPacket::LF_GLOBAL_TIME_VALID)
            Check(location.m_uiGlobalTime < 86400);
    }
    return 0;
}

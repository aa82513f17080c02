// Feeds WS-Discovery datagrams to the ONVIF front as its multicast listener would: the input is
// one byte choosing the sender (a unicast prober, a group address, port 0) and the datagram.
// The front serves a hub with two connected devices (one with video and a PTZ engine, one with
// a PTZ engine only); the network double opens no socket. Checks: the datagram's buffer goes
// back exactly once; every answer it queued can be dropped, giving its place in the queue
// back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "ONVIFWebExtension/SendTextPacketTask.h"
#include "Runtime/Sticky.h"
#include "Support/NullLogger.h"
#include "Support/ReservedPort.h"
#include "Utilities/ONVIFWebExtension/DiscoveryNetworkDouble.h"
#include "Wire/XMLMessageEnvelope.h"

using fuzzsupport::Check;

namespace
{

class CCountingPacket : public IReturnablePacket
{
public:
    void ReturnPacket() override { ++m_iReturned; }
    int m_iReturned = 0;
};

std::string DeviceRecords(int device, const wchar_t* hardware, int videoChannels, const wchar_t* name)
{
    CCaptureDeviceConfiguration config;
    config.m_iDeviceID = device;
    config.m_wsHardwareID = hardware;
    config.m_iNumVideoChannels = videoChannels;
    config.m_wsDeviceModel = L"Model <1>";
    config.m_vPtzEngines.resize(1);
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(config, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

// A hub that served two device connections on 127.0.0.1 and then stopped its input threads, so
// that nothing runs the answers: each input's answers are dropped after it.
struct SDiscoveryBench
{
    SDiscoveryBench() : m_logger(IBaseLogger::SEV_UNDEFINED)
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pFront = new AutoDeleteThreadObjectImpl<CONVIFWebExtension>();
        m_pFront->AddRef();
        m_pFront->SetMessagingProtocol(m_pHub);
        m_pFront->SetXMLLogger(&m_logger);
        m_pFront->SetNetworkProvider(&m_network);
        m_pHub->RegisterMonitorHandler(m_pFront);
        Check(m_pFront->Start());
        Check(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()));
        m_pHub->StartInputThreads(&m_listener, 1);
        m_iDevice = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_tcpPort.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(connect(m_iDevice, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        std::string records = DeviceRecords(7, L"ABC", 1, L"Gate & <cam>") + DeviceRecords(8, L"1234", 0, L"Dome");
        Check(send(m_iDevice, records.data(), records.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(records.size()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The Hellos leave after the devices enter the registry.
        while ((m_pFront->GetNumRegisteredDevices() < 2 || m_network.m_sent.Count() < 2) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Check(m_pFront->GetNumRegisteredDevices() == 2);
        Check(m_network.m_sent.Count() == 2);
        m_pHub->StopInputThreads();
    }

    testsupport::CNullLogger m_logger;
    discoverytest::CDiscoveryNetwork m_network;
    CSocketConnectionsProvider m_provider;
    CSocketTrafficListener m_listener;
    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;
    CMessagingProtocolManagement* m_pHub;
    CONVIFWebExtension* m_pFront;
    int m_iDevice;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Lives for the process: the hub's threads are not ended between inputs.
    static SDiscoveryBench* s_pBench = new SDiscoveryBench();
    fuzzsupport::CInput input(data, size);
    static const char* const SENDERS[] = {"10.1.2.50", "239.255.255.250", "255.255.255.255", "10.1.2.51"};
    uint8_t choice = input.Byte();
    const char* sender = SENDERS[choice % 4];
    int port = (choice & 0x80) ? 0 : 40000 + (choice & 0x7F);
    std::string datagram = input.Bytes(size);

    discoverytest::CRecordingListener* listener = s_pBench->m_network.Listener();
    CCountingPacket packet;
    listener->GetParser()->ProcessPacket(listener, &s_pBench->m_network, sender, port, datagram.data(),
                                         static_cast<int>(datagram.size()), &packet);
    Check(packet.m_iReturned == 1);
    s_pBench->m_pHub->GetSendingScheduler()->AbortAll();
    Check(s_pBench->m_pFront->GetWaitingAnswers() == 0);
    Check(s_pBench->m_network.m_sent.Count() == 2);
    return 0;
}

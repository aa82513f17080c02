#pragma once

// The pass-through's view of the hub (IDeviceInterfaceHub) over the hub's connection registry,
// user authentication and device records. Holds no reference: its owner keeps the hub alive.

#include "UserAreaWebExtension/DeviceInterfaceHub.h"

class IDeviceInformationManagement;
class IFileTransferHub;
class IUserAuthentication;

class CDeviceInterfaceHubAccess : public IDeviceInterfaceHub
{
public:
    CDeviceInterfaceHubAccess(IFileTransferHub* connections, IUserAuthentication* authentication,
                              IDeviceInformationManagement* devices)
        : m_pfthConnections(connections), m_puaAuthentication(authentication), m_pdimDevices(devices)
    {
    }

    bool GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) override;
    EConnectionAccess CheckConnectionAccess(int contextIndex, int device, EDeviceAccessLevel level) override;
    bool ScheduleUserAuthentication(int contextIndex) override;
    bool SendToConnection(int contextIndex, const void* data, int length) override;
    void BeginRelayedAnswer(int contextIndex) override;
    void EndOfAnswer(int contextIndex, bool endsConnection) override;
    void EndConnection(int contextIndex) override;
    IXMLLogger* GetLogger() override;

private:
    IFileTransferHub* m_pfthConnections;
    IUserAuthentication* m_puaAuthentication;
    IDeviceInformationManagement* m_pdimDevices;
};

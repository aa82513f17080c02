#pragma once

// One logged-in monitor connection: the users identified on it, the monitor channel
// identifier the monitor channels map gave it, its connection context and the devices with
// which it has an open call. Created as AutoDeleteThreadObjectImpl<CMonitorChannel>.
//
// Lock: the channel's lock guards the context pointer, the users and the called devices; calls
// out (sending, the hub's command path) run with only a reference to the context held.

#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Connections/ConnectionMonitorChannel.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "Wire/MessagingEnumerations.h"
#include "Wire/MonitorIdentification.h"

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class CMessagingConnnectionContext;
class IDeviceCommandSender;
struct SBinaryPacketFields;

class CMonitorChannel : public virtual ISticky,
                        public IConnectionMonitorChannel
{
public:
    // The result a device packet is completed with when the monitor cannot take it now.
    static const int PACKET_DROPPED_RESULT = -799;

    CMonitorChannel();

    CMonitorChannel(const CMonitorChannel&) = delete;
    CMonitorChannel& operator=(const CMonitorChannel&) = delete;

    // ---- Connection ----

    // Takes a reference to the new context and releases the old one; null unbinds.
    void SetConnectionContext(CMessagingConnnectionContext* context) override;
    // The context held by the scope; null (and an emptied scope) when there is none.
    CMessagingConnnectionContext* GetConnectionContext(CStickyScope& scope);
    // The monitor's connection is one of the device's contexts.
    bool IsDeviceChannelContext(CCaptureDeviceChannel* device);
    bool IsAvailableForDeviceDatagrams();

    // ---- Sending ----

    // One XML message text over the context; false without a context.
    bool SendMessageToMonitor(const void* text, int length, unsigned sendFlags);
    // The packet goes over the preferred path when it can take device datagrams now;
    // otherwise it is completed at once with PACKET_DROPPED_RESULT and false is returned.
    bool SendDevicePacketToMonitor(SBinaryPacketFields* packet);

    // ---- Users ----

    // Clears the logged-out flag; appends unless an equal user name and password is present.
    // False, and nothing added, on a channel its users' end left empty (RemoveUsers).
    bool AddIdentification(const CMonitorIdentification& identification);
    // Every user goes and the logged-out flag is set.
    void Logout();
    bool IsLoggedOut();
    // Clears the logged-out flag and nothing else.
    void ClearLoggedOut();
    bool HasIdentifications() override;
    bool GetAnyUserName(std::wstring& name) override;
    bool GetSignificantMonitorIdentification(CMonitorIdentification& identification);
    bool FindUserByName(const std::wstring& name);
    // When every identification of the channel names this one's user, this one replaces them
    // (the password of the latest request) and the answer is true; else nothing changes.
    bool ReplaceSameUser(const CMonitorIdentification& identification);
    // A web request's channel belongs to an earlier request of its connection until the
    // current request's credentials name the same user again.
    void SetFromEarlierRequest(bool earlier);
    bool IsFromEarlierRequest();
    // The session cookie that identified the user on the connection.
    void AddSessionCookie(const std::string& cookie, const std::wstring& user);
    bool HasAnySessionCookie(const std::vector<std::string>& cookies);
    // The users of those cookies, whose record the channel forgets.
    std::vector<std::wstring> TakeSessionCookieUsers(const std::vector<std::string>& cookies);
    bool HasAnyUser(const std::vector<std::wstring>& users);
    // Every identification of those users goes, with the cookies that identified them; the
    // number that went. A channel left without users is ended: it takes no identification
    // any more, and the hub drops it.
    int RemoveUsers(const std::vector<std::wstring>& users, bool& ended);
    bool IsEnded();
    // Appends "You are not logged in." or "You are logged in as " and the names; returns the
    // number of names written.
    int GetUsersLoggedInText(std::string& text);

    // ---- Access levels ----

    EDeviceAccessLevel GetDeviceAccessLevel(int deviceID, CAccessPermissionTables* tables);
    EDeviceAccessLevel GetDefaultAccessLevel(CAccessPermissionTables* tables);
    bool IsDeviceAccessLevelSufficient(int deviceID, CAccessPermissionTables* tables, EDeviceAccessLevel required);
    // Raised whenever any channel's users or connection change (with the tables' generation,
    // what any monitor may see can only have changed when one of them did). Read it before
    // the levels are asked.
    static unsigned long long GetAccessChanges();

    // ---- Calls ----

    void AddDeviceCall(int deviceID);
    void RemoveDeviceCall(int deviceID);
    // The called devices in ascending order.
    std::vector<int> GetDeviceCalls();
    // A "Call Request" with "vuz:Enable" false to every called device, in ascending order.
    void DisconnectAllDeviceCalls(IDeviceCommandSender* hub);

    // ---- Identifier ----

    void SetMonitorChannelID(unsigned int id);
    unsigned int GetMonitorChannelID() const override;
    CMonitorChannel* AsMonitorChannel() override { return this; }

protected:
    virtual ~CMonitorChannel();

private:
    std::vector<CMonitorIdentification> m_vIdentifications;
    CMutualExclusion m_meExclusion;
    std::atomic<unsigned int> m_uiMonitorChannelID;
    CMessagingConnnectionContext* m_pmccContext;
    std::set<int> m_setCalledDevices;
    bool m_bLoggedOut;
    bool m_bFromEarlierRequest = false;
    bool m_bEnded = false;
    // Session cookie value and its user.
    std::vector<std::pair<std::string, std::wstring>> m_vSessionCookies;
};

/*
 * Holds the state of one monitor's channel: its connection, the users identified on it, their
 * session cookies and the devices it has called. It also works out what device access those users
 * have and passes messages and device packets to the connection. One lock guards this state, while
 * sends run outside it on a counted reference. A channel whose last user is taken away by
 * RemoveUsers is ended for good, whereas one emptied by Logout can be identified again. Changes
 * that can affect access also advance a counter shared by all channels.
 */
#include "Registry/MonitorChannel.h"

#include <algorithm>
#include <vector>
#include "Runtime/MutexProtection.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/IDeviceCommandSender.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// One counter serves all channels: a changed value tells a reader that access may have changed
// somewhere, not on which channel.
std::atomic<unsigned long long> g_ullAccessChanges(0);

void NoteAccessChange()
{
    g_ullAccessChanges.fetch_add(1, std::memory_order_acq_rel);
}
} // namespace

unsigned long long CMonitorChannel::GetAccessChanges()
{
    return g_ullAccessChanges.load(std::memory_order_acquire);
}

CMonitorChannel::CMonitorChannel() : m_uiMonitorChannelID(0), m_pmccContext(nullptr), m_bLoggedOut(false) {}

CMonitorChannel::~CMonitorChannel()
{
    // The channel owns one reference to its connection. It is released without the lock, so no
    // other thread may still be using the channel.
    if (m_pmccContext)
        m_pmccContext->Release();
}

void CMonitorChannel::SetConnectionContext(CMessagingConnnectionContext* context)
{
    ReplaceCountedReference(m_meExclusion, m_pmccContext, context);
    // A new connection counts as an access change because IsDeviceAccessLevelSufficient grants
    // everything on a link the server opened.
    NoteAccessChange();
}

CMessagingConnnectionContext* CMonitorChannel::GetConnectionContext(CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The scope takes its hold inside the lock, so SetConnectionContext on another thread cannot
    // release the connection before the caller is done with it.
    scope.Assign(m_pmccContext);
    return m_pmccContext;
}

bool CMonitorChannel::IsDeviceChannelContext(CCaptureDeviceChannel* device)
{
    if (!device)
        return false;
    // The device's contexts list has its own lock: asked with only a reference held.
    CStickyScope scope;
    CMessagingConnnectionContext* context = GetConnectionContext(scope);
    return context && device->IsDeviceContext(context);
}

bool CMonitorChannel::IsAvailableForDeviceDatagrams()
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = GetConnectionContext(scope);
    return context && context->IsAvailableForDeviceDatagrams();
}

bool CMonitorChannel::SendMessageToMonitor(const void* text, int length, unsigned sendFlags)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = GetConnectionContext(scope);
    return context && context->SendXMLTextMessage(text, length, nullptr, sendFlags);
}

bool CMonitorChannel::SendDevicePacketToMonitor(SBinaryPacketFields* packet)
{
    CFunctionSwitch fs("MC::SDPTM");
    if (!packet)
        return false;
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = GetConnectionContext(contextScope);
    // The preferred connection may be another object than the channel's own, so each pointer has
    // its own scope to keep it alive through the send.
    CStickyScope preferredScope;
    CMessagingConnnectionContext* preferred = context ? context->GetPreferredConnectionContext(preferredScope) : nullptr;
    // The availability test and the send share one look-up of the connection.
    bool available = false;
    bool sent = preferred && preferred->SendDevicePacketIfAvailable(packet, available);
    // Once the connection was available, the outcome belongs to the send: the packet is not
    // completed here even if sent is false. With no connection at all, available stays false and
    // the packet takes the drop path below.
    if (available)
        return sent;
    // Dropped for this monitor: completed at once, which gives it back to its pool when no
    // other send holds it.
    packet->HandleTransportDone(packet->m_pPacketPtr, 0, PACKET_DROPPED_RESULT);
    return false;
}

bool CMonitorChannel::AddIdentification(const CMonitorIdentification& identification)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // No method here clears m_bEnded, so a request that arrives after RemoveUsers took the last
    // user cannot bring the channel back to life.
    if (m_bEnded)
        return false;
    m_bLoggedOut = false;
    // An identical identification is accepted without being stored or counted again, since access
    // stays the same. The logged-out mark is already cleared by then, so repeating a known login
    // also undoes a logout.
    for (const CMonitorIdentification& existing : m_vIdentifications)
        if (existing == identification)
            return true;
    // Counted before the list changes but under the lock: a thread that sees the new count and
    // then asks this channel for a level waits for the lock and gets the new list.
    NoteAccessChange();
    m_vIdentifications.push_back(identification);
    return true;
}

// Sets m_bLoggedOut but not m_bEnded, so a later AddIdentification succeeds. The called devices
// are left as they are.
void CMonitorChannel::Logout()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    NoteAccessChange();
    m_vIdentifications.clear();
    m_vSessionCookies.clear();
    m_bLoggedOut = true;
}

void CMonitorChannel::AddSessionCookie(const std::string& cookie, const std::wstring& user)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The first user stored for a cookie stays; a second call with the same cookie and another
    // user changes nothing.
    for (const auto& entry : m_vSessionCookies)
        if (entry.first == cookie)
            return;
    m_vSessionCookies.emplace_back(cookie, user);
}

bool CMonitorChannel::HasAnySessionCookie(const std::vector<std::string>& cookies)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_vSessionCookies)
        if (std::find(cookies.begin(), cookies.end(), entry.first) != cookies.end())
            return true;
    return false;
}

// Removes the matching cookies and returns their users, one name per cookie. With a for Ann, b for
// Bob and c for Ann, asking for a and c returns Ann twice and leaves b. The identifications stay
// until RemoveUsers is called with such names.
std::vector<std::wstring> CMonitorChannel::TakeSessionCookieUsers(const std::vector<std::string>& cookies)
{
    std::vector<std::wstring> users;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto it = m_vSessionCookies.begin(); it != m_vSessionCookies.end();)
    {
        if (std::find(cookies.begin(), cookies.end(), it->first) != cookies.end())
        {
            users.push_back(it->second);
            // The erase returns the next position, so the iterator is advanced by hand only when
            // nothing was erased.
            it = m_vSessionCookies.erase(it);
        }
        else
            ++it;
    }
    return users;
}

bool CMonitorChannel::HasAnyUser(const std::vector<std::wstring>& users)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const CMonitorIdentification& identification : m_vIdentifications)
        if (std::find(users.begin(), users.end(), identification.m_wsUserName) != users.end())
            return true;
    return false;
}

int CMonitorChannel::RemoveUsers(const std::vector<std::wstring>& users, bool& ended)
{
    auto named = [&users](const std::wstring& name) {
        return std::find(users.begin(), users.end(), name) != users.end();
    };
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    size_t before = m_vIdentifications.size();
    m_vIdentifications.erase(std::remove_if(m_vIdentifications.begin(), m_vIdentifications.end(),
                                            [&named](const CMonitorIdentification& identification) {
                                                return named(identification.m_wsUserName);
                                            }),
                             m_vIdentifications.end());
    // The users' cookies go as well, or HasAnySessionCookie would still find the channel through a
    // removed user. They do not count in the result.
    m_vSessionCookies.erase(std::remove_if(m_vSessionCookies.begin(), m_vSessionCookies.end(),
                                           [&named](const std::pair<std::string, std::wstring>& entry) {
                                               return named(entry.second);
                                           }),
                            m_vSessionCookies.end());
    int removed = static_cast<int>(before - m_vIdentifications.size());
    // The channel ends only when this call removes its last identification; one that was already
    // empty is not ended. With Ann identified twice and Bob once, removing Ann gives 3 - 1 = 2 and
    // the channel goes on; removing Bob then gives 1 and ends it.
    if (removed > 0)
    {
        NoteAccessChange();
        if (m_vIdentifications.empty())
            m_bEnded = true;
    }
    // This reports the lasting state, so a later call that removes nobody returns 0 with ended
    // still true.
    ended = m_bEnded;
    return removed;
}

bool CMonitorChannel::IsEnded()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bEnded;
}

bool CMonitorChannel::IsLoggedOut()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bLoggedOut;
}

void CMonitorChannel::ClearLoggedOut()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bLoggedOut = false;
}

// Nameless identifications count here, so this can be true while GetAnyUserName finds no name.
bool CMonitorChannel::HasIdentifications()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return !m_vIdentifications.empty();
}

bool CMonitorChannel::GetAnyUserName(std::wstring& name)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // With no identifications the caller's string is left alone; when there are some but all are
    // nameless, it is cleared below.
    if (m_vIdentifications.empty())
        return false;
    for (const CMonitorIdentification& identification : m_vIdentifications)
    {
        if (!identification.m_wsUserName.empty())
        {
            name = identification.m_wsUserName;
            return true;
        }
    }
    name.clear();
    return false;
}

bool CMonitorChannel::GetSignificantMonitorIdentification(CMonitorIdentification& out)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const CMonitorIdentification& identification : m_vIdentifications)
    {
        // Takes the first identification with a name. Only the name and password are copied, and
        // out is untouched when the result is false.
        if (!identification.m_wsUserName.empty())
        {
            out.m_wsUserName = identification.m_wsUserName;
            out.m_wsPassword = identification.m_wsPassword;
            return true;
        }
    }
    return false;
}

bool CMonitorChannel::ReplaceSameUser(const CMonitorIdentification& identification)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Refuses a channel with no current login to replace. An ended channel has an empty list, so
    // it is refused here too.
    if (m_bLoggedOut || m_vIdentifications.empty() || identification.m_wsUserName.empty())
        return false;
    // One identification of another user is enough to refuse, and nothing has been changed by
    // then. When all match, several entries of the same user shrink to the one given.
    for (const CMonitorIdentification& existing : m_vIdentifications)
        if (existing.m_wsUserName != identification.m_wsUserName)
            return false;
    // The same user sees the same devices: no access change to note. The identity is now the
    // latest request's credentials, not an earlier request's cookie.
    m_vIdentifications.assign(1, identification);
    m_vSessionCookies.clear();
    return true;
}

void CMonitorChannel::SetFromEarlierRequest(bool earlier)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bFromEarlierRequest = earlier;
}

bool CMonitorChannel::IsFromEarlierRequest()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bFromEarlierRequest;
}

// An empty name is not special here: it matches a nameless identification.
bool CMonitorChannel::FindUserByName(const std::wstring& name)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const CMonitorIdentification& identification : m_vIdentifications)
        if (identification.m_wsUserName == name)
            return true;
    return false;
}

// Appends to text and returns how many names were written. Identifications for ann, ann and bob
// add "You are logged in as ann, bob." and give 2.
int CMonitorChannel::GetUsersLoggedInText(std::string& text)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_vIdentifications.empty())
    {
        text += "You are not logged in.";
        return 0;
    }
    text += "You are logged in as ";
    int written = 0;
    // A user identified twice (by password, then by session cookie) is named once.
    std::vector<std::wstring> named;
    for (const CMonitorIdentification& identification : m_vIdentifications)
    {
        if (identification.m_wsUserName.empty() ||
            std::find(named.begin(), named.end(), identification.m_wsUserName) != named.end())
            continue;
        named.push_back(identification.m_wsUserName);
        if (written > 0)
            text += ", ";
        std::string utf8;
        mu::ConvertString(identification.m_wsUserName.c_str(), static_cast<int>(identification.m_wsUserName.size()),
                          utf8);
        text += utf8;
        ++written;
    }
    text += ".";
    return written;
}
EDeviceAccessLevel CMonitorChannel::GetDeviceAccessLevel(int deviceID, CAccessPermissionTables* tables)
{
    if (!tables)
        return EDAL_LEVEL_FORBIDDEN;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The public level applies only while nobody is identified; once someone is, only the users'
    // own levels count, even if they are lower.
    if (m_vIdentifications.empty() && tables->AreUnlistedUsersAllowed())
        return tables->GetPublicDeviceAccessLevel(deviceID);
    EDeviceAccessLevel level = EDAL_LEVEL_FORBIDDEN;
    for (const CMonitorIdentification& user : m_vIdentifications)
    {
        EDeviceAccessLevel held = tables->GetUserDeviceAccessLevel(user.m_wsUserName, deviceID);
        // Keeps the highest level held by any user: held replaces level when it covers it. With no
        // users the loop does not run and the level stays forbidden.
        if (CAccessPermissionTables::IsAccessPermitted(held, level))
            level = held;
    }
    return level;
}
EDeviceAccessLevel CMonitorChannel::GetDefaultAccessLevel(CAccessPermissionTables* tables)
{
    if (!tables)
        return EDAL_LEVEL_FORBIDDEN;
    // There is no public rule here, so a channel without users gets the forbidden level even when
    // unlisted users are allowed.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    EDeviceAccessLevel level = EDAL_LEVEL_FORBIDDEN;
    for (const CMonitorIdentification& user : m_vIdentifications)
    {
        EDeviceAccessLevel held = tables->GetDefaultUserAccessLevel(user.m_wsUserName);
        if (CAccessPermissionTables::IsAccessPermitted(held, level))
            level = held;
    }
    return level;
}
bool CMonitorChannel::IsDeviceAccessLevelSufficient(int deviceID, CAccessPermissionTables* tables,
                                                    EDeviceAccessLevel required)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // This comes before the test of tables, so a link the server opened passes even without them.
    // The connection is used without a scope because the lock, held throughout, keeps
    // SetConnectionContext from replacing it.
    if (m_pmccContext && m_pmccContext->IsServerOpenedLink())
        return true;
    if (!tables)
        return false;
    if (m_vIdentifications.empty())
    {
        // Without users only the unlisted-users rule applies.
        if (!tables->AreUnlistedUsersAllowed())
            return CAccessPermissionTables::IsAccessPermitted(EDAL_LEVEL_FORBIDDEN, required);
        return tables->IsPublicDeviceAccessSufficient(deviceID, required);
    }
    // One user with enough access is sufficient, and the search stops there.
    for (const CMonitorIdentification& user : m_vIdentifications)
        if (tables->IsUserDeviceAccessSufficient(user.m_wsUserName, deviceID, required))
            return true;
    return false;
}

void CMonitorChannel::AddDeviceCall(int deviceID)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_setCalledDevices.insert(deviceID);
}

void CMonitorChannel::RemoveDeviceCall(int deviceID)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // A single removal clears the device however many times it was added.
    m_setCalledDevices.erase(deviceID);
}

std::vector<int> CMonitorChannel::GetDeviceCalls()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Returns a copy, so the caller can walk it without the lock while calls are added or removed.
    return std::vector<int>(m_setCalledDevices.begin(), m_setCalledDevices.end());
}

// Sends each called device a call request with m_bEnable false. The stored calls are not erased:
// with devices 3 and 7, two commands go out and both stay listed until RemoveDeviceCall. A device
// added after the copy is taken gets no command.
void CMonitorChannel::DisconnectAllDeviceCalls(IDeviceCommandSender* hub)
{
    CFunctionSwitch fs("MC::DADC");
    if (!hub)
        return;
    // The hub's command path runs without the channel's lock.
    std::vector<int> devices = GetDeviceCalls();
    if (devices.empty())
        return;
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_CALL_REQUEST;
    command.m_bEnable = false;
    for (int device : devices)
    {
        command.m_iDeviceID = device;
        hub->SendCommandToDevice(command, SCaptureDeviceCommand::IsAckRequiredForCommand(command.m_ectType));
    }
}
// The identifier is set and read without m_meExclusion, so that lock gives no order between it and
// the other fields.
void CMonitorChannel::SetMonitorChannelID(unsigned int id) { m_uiMonitorChannelID = id; }
unsigned int CMonitorChannel::GetMonitorChannelID() const { return m_uiMonitorChannelID; }

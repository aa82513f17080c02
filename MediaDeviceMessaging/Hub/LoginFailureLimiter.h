#pragma once

// Repeated failed logins, counted per (source address, user name) and per source address:
// after MAX_FAILURES failures of one pair within FAILURE_WINDOW, further attempts from that
// pair are refused for BLOCK_TIME without a password check; after MAX_ADDRESS_FAILURES
// failures from one address within the window (whatever the names), every attempt from that
// address is refused for BLOCK_TIME. Times are microseconds of the limiter's clock (the
// monotonic clock unless another is set); the caller reads it with Now() and passes it in.
//
// Memory is bounded: entries whose window, block and exemption are over are dropped, and each
// table keeps at most MAX_ENTRIES entries. Above the cap the least recently touched entry that
// is neither blocked nor known goes first, then the known ones, the blocked ones last, so that
// spraying names cannot push a block out.
//
// Device identifications are counted apart, per (source address, device) and per source
// address, with the same limits: a blocked pair is refused whatever the password. A blocked
// address refuses only devices that have not identified from it within KNOWN_TIME, so that
// the devices behind one carrier address keep connecting while a guesser there tries other
// identifiers, and a guesser elsewhere never touches the pair of a real device. A device that
// the devices table listed when it identified keeps the pair of its latest address outside the
// cap, so that a fleet of any size keeps its exemptions: the device pairs kept are at most one
// for each such device plus MAX_ENTRIES. Listed pairs leave in the order they are over.
//
// Exemptions follow the devices table: a device whose password row is removed, added or
// changed loses its exemptions at every address at once (its failures and blocks stay), and a
// success that was checked against the table before such a change counts nothing. No
// operation looks at every entry: each costs O(log n) in the entries kept.

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Hub/LoginFailurePool.h"
#include "Registry/IDevicePasswordRowsObserver.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/SeededHash.h"

class CLoginFailureLimiter final : public IDevicePasswordRowsObserver
{
public:
    static constexpr int MAX_FAILURES = 5;
    static constexpr int MAX_ADDRESS_FAILURES = 20;
    static constexpr unsigned long long FAILURE_WINDOW = 60000000ULL;
    static constexpr unsigned long long BLOCK_TIME = 60000000ULL;
    static constexpr int MAX_ENTRIES = 10000;
    static constexpr unsigned long long KNOWN_TIME = 86400000000ULL;
    // A success checked against the tables as they are now.
    static constexpr unsigned long long CURRENT_TABLES = ~0ULL;

    // What a failure started.
    enum EBlock
    {
        LB_NONE = 0,
        LB_USER = 1,    // the pair is blocked from now on
        LB_ADDRESS = 2  // the address is blocked from now on
    };

    CLoginFailureLimiter();

    CLoginFailureLimiter(const CLoginFailureLimiter&) = delete;
    CLoginFailureLimiter& operator=(const CLoginFailureLimiter&) = delete;

    // A raw clock in nanoseconds (CPreciseTimer::GetCurrentRawTime when null).
    void SetClockSource(CPreciseTimer::PFN_RawClock clock);
    // The clock in microseconds.
    unsigned long long Now() const;
    // How long a block lasts (BLOCK_TIME unless set), in microseconds.
    void SetBlockTime(unsigned long long blockTime);

    // Attempts from the pair are refused now (the pair or its address is blocked).
    bool IsBlocked(const std::string& address, const std::wstring& user, unsigned long long now);
    // How long attempts from the pair stay refused, in whole seconds rounded up (0: not blocked).
    int GetBlockSecondsLeft(const std::string& address, const std::wstring& user, unsigned long long now);
    // Which block refuses attempts from the pair now, with its seconds left as above: the one
    // that ends later, the address's when both end together (LB_NONE and 0: not blocked).
    EBlock GetBlock(const std::string& address, const std::wstring& user, unsigned long long now, int& seconds);
    // What a refused login page and its log record say: "Logins from this address are paused
    // for N seconds.", or "Logins of this name from this address ..." when the pair's block
    // refuses them.
    static std::string PauseText(int seconds, EBlock block = LB_ADDRESS);
    // The seconds of the pair's pause as GetBlockSecondsLeft tells them, and its PauseText
    // (empty when not paused).
    int GetPause(const std::string& address, const std::wstring& user, unsigned long long now, std::string& text);
    // Counts a failure of the pair and of its address; tells which block it started, if any
    // (the caller logs it once). Failures while blocked are not counted.
    EBlock RecordFailure(const std::string& address, const std::wstring& user, unsigned long long now);
    // A successful login forgets the pair's failures; the address keeps its count.
    void RecordSuccess(const std::string& address, const std::wstring& user);
    // Pairs kept.
    int GetNumEntries();
    // Addresses kept.
    int GetNumAddressEntries();

    // Identifications of the device from the address are refused now.
    bool IsDeviceBlocked(const std::string& address, int device, unsigned long long now);
    // Counts a refused identification of the device from the address; tells which block it
    // started (LB_USER: the pair's). Failures while blocked are not counted.
    EBlock RecordDeviceFailure(const std::string& address, int device, unsigned long long now);
    // An accepted identification forgets the pair's failures and lets the device in from this
    // address while the address is blocked, for KNOWN_TIME. listed: the devices table has a row
    // for the device; its exemption is then kept whatever the number of other devices, for its
    // latest address (from an earlier one it stays known as an unlisted device is).
    // tablesGeneration: the access tables' generation read before the password was checked;
    // when the devices table has changed since, the success counts nothing.
    void RecordDeviceSuccess(const std::string& address, int device, unsigned long long now, bool listed,
                             unsigned long long tablesGeneration = CURRENT_TABLES);
    // The devices lose their exemptions at every address; their failures and blocks stay.
    void ForgetDeviceExemptions(const std::vector<int>& devices, unsigned long long now);
    // The devices table changed the devices' rows in the edit of this generation.
    void DevicePasswordRowsChanged(const std::vector<int>& devices, unsigned long long generation) override;
    // Device pairs kept.
    int GetNumDeviceEntries();
    // Of these, the listed devices' pairs, kept outside the cap.
    int GetNumListedDeviceEntries();

private:
    typedef std::pair<std::string, std::wstring> TKey;
    // Device first: the pairs of one device are neighbours.
    typedef std::pair<int, std::string> TDeviceKey;
    // The pair of a listed device at its latest address.
    struct SListedDevice
    {
        std::string m_sAddress;
        SLoginFailureEntry m_entry;
        unsigned long long m_ullDueAt = 0; // its record in m_sListedDue: when it is over (0: none)
    };
    typedef std::unordered_map<int, SListedDevice, CSeededHash> TListedDevices;

    // One failure in the entry's window; true when it starts the entry's block.
    bool CountFailure(SLoginFailureEntry& entry, int limit, unsigned long long now);
    // The pair's entry, or null; listed tells whether it is a listed device's.
    SLoginFailureEntry* FindDeviceLocked(const std::string& address, int device, bool& listed);
    // The pair's entry changed now.
    void TouchDeviceLocked(int device, SLoginFailureEntry& entry, bool listed, unsigned long long now);
    // Drops the device entries that are over.
    void PruneDevicesLocked(unsigned long long now);
    // The device is no longer listed: its pair, without its record, is handed back.
    SLoginFailureEntry UnlistLocked(TListedDevices::iterator held);
    void ForgetDeviceExemptionsLocked(const std::vector<int>& devices, unsigned long long now);

    CLoginFailurePool<TKey> m_mEntries;
    CLoginFailurePool<std::string> m_mAddresses;
    CLoginFailurePool<TDeviceKey> m_mDevices;
    CLoginFailurePool<std::string> m_mDeviceAddresses;
    TListedDevices m_mListedDevices;
    // When each listed device's pair is over, in that order; one record per listed device.
    std::set<std::pair<unsigned long long, int>> m_sListedDue;
    // The generation of the latest edit that changed a device's row.
    unsigned long long m_ullRowsChangedAt = 0;
    CMutualExclusion m_meExclusion;
    CPreciseTimer::PFN_RawClock m_pfnClock;
    unsigned long long m_ullBlockTime;
};

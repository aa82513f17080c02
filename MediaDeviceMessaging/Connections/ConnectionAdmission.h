#pragma once

// What the hub admits of the TCP connections peers open: at most a number of connections from
// one source address, at most a number of those whose peer has not yet identified itself
// (logged in, registered a device, or made a complete request) from one address, and at most a
// number of unidentified connections in all. When the unidentified connections are at their
// number, a newcomer whose address holds fewer of them than the address that holds the most
// (of several, the one whose oldest unidentified connection is the oldest) takes the place of
// that address's oldest unidentified connection, which is to end. Each
// admitted connection holds a ticket (CAdmissionTicket) that gives its counts back when it
// goes. A limit of 0 is no limit.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "Runtime/SeededHash.h"

class CAdmissionTicket;

class CConnectionAdmission
{
public:
    static const int DEFAULT_MAX_PER_ADDRESS = 256;
    static const int DEFAULT_MAX_UNIDENTIFIED = 1024;
    static const int DEFAULT_MAX_UNIDENTIFIED_PER_ADDRESS = 128;
    // Seconds an accepted connection's peer has to identify itself.
    static const int DEFAULT_IDENTIFICATION_TIME = 30;

    enum EVerdict
    {
        AV_ADMITTED,
        AV_ADDRESS_FULL,                 // the address holds its number of connections
        AV_ADDRESS_UNIDENTIFIED_FULL,    // the address holds its number of unidentified ones
        AV_UNIDENTIFIED_FULL             // the unidentified connections are at their number and
                                         // the address holds as many of them as any other
    };

    // An address among those with unidentified connections: their number, then the order of
    // admission of its oldest one, reversed (the largest key gives way first), and the address.
    using TUnidentifiedKey = std::tuple<int, unsigned long long, const std::string*>;

    // One source address's connections; its unidentified ones in a list, oldest first.
    struct SAddress
    {
        int m_iConnections = 0;
        int m_iUnidentified = 0;
        CAdmissionTicket* m_pOldest = nullptr;
        CAdmissionTicket* m_pNewest = nullptr;
        // Its key in SCounts::m_setByUnidentified while it has unidentified connections.
        TUnidentifiedKey m_tKey{0, 0, nullptr};
    };

    // The counts the tickets share; they outlive this object while a ticket is held.
    struct SCounts
    {
        std::mutex m_mtx;
        std::unordered_map<std::string, SAddress, CSeededHash> m_mapAddresses;
        // The addresses with unidentified connections; the last gives way first.
        std::set<TUnidentifiedKey> m_setByUnidentified;
        int m_iUnidentified = 0;
        // Order of admission.
        unsigned long long m_ullAdmitted = 0;

        // Under m_mtx. The ticket joins the unidentified of its address, newest.
        void JoinUnidentified(CAdmissionTicket& ticket);
        // Under m_mtx. The ticket leaves the unidentified (once; nothing when it is not among them).
        void LeaveUnidentified(CAdmissionTicket& ticket);
        // Under m_mtx. The ticket's connection no longer counts against its address.
        void LeaveAddress(CAdmissionTicket& ticket);

    private:
        // The address's place in m_setByUnidentified after a change of its unidentified ones.
        void Rekey(std::unordered_map<std::string, SAddress, CSeededHash>::iterator address);
    };

    CConnectionAdmission();

    CConnectionAdmission(const CConnectionAdmission&) = delete;
    CConnectionAdmission& operator=(const CConnectionAdmission&) = delete;

    // Limits below 0 are taken as 0 (none).
    void SetLimits(int perAddress, int unidentified, int unidentifiedPerAddress);
    int GetMaxPerAddress() const { return m_iMaxPerAddress.load(); }
    int GetMaxUnidentified() const { return m_iMaxUnidentified.load(); }
    int GetMaxUnidentifiedPerAddress() const { return m_iMaxUnidentifiedPerAddress.load(); }

    // Admits a connection from the address: the ticket is set when admitted, left empty
    // otherwise. When the newcomer took the place of another address's unidentified
    // connection, that address is put in ended (when given) and that connection's ticket is
    // ended (CAdmissionTicket::IsEnded); ended is cleared otherwise.
    EVerdict Admit(const std::string& address, std::shared_ptr<CAdmissionTicket>& ticket,
                   std::string* ended = nullptr);

    int GetAddressCount(const std::string& address) const;
    int GetUnidentifiedCount() const;
    int GetUnidentifiedCount(const std::string& address) const;
    // Addresses with at least one connection.
    int GetNumAddresses() const;

private:
    std::shared_ptr<SCounts> m_spCounts;
    std::atomic<int> m_iMaxPerAddress;
    std::atomic<int> m_iMaxUnidentified;
    std::atomic<int> m_iMaxUnidentifiedPerAddress;
};

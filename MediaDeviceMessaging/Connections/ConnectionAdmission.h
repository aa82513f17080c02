#pragma once

// What the hub admits of the TCP connections peers open: at most a number of connections from
// one source address, and at most a number of connections in all whose peer has not yet
// identified itself (logged in, registered a device, or made a complete request). Each admitted
// connection holds a ticket (CAdmissionTicket) that gives its counts back when it goes. A limit
// of 0 is no limit.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class CAdmissionTicket;

class CConnectionAdmission
{
public:
    static const int DEFAULT_MAX_PER_ADDRESS = 256;
    static const int DEFAULT_MAX_UNIDENTIFIED = 1024;
    // Seconds an accepted connection's peer has to identify itself.
    static const int DEFAULT_IDENTIFICATION_TIME = 30;

    enum EVerdict
    {
        AV_ADMITTED,
        AV_ADDRESS_FULL,     // the address holds its number of connections
        AV_UNIDENTIFIED_FULL // the unidentified connections are at their number
    };

    // The counts the tickets share; they outlive this object while a ticket is held.
    struct SCounts
    {
        std::mutex m_mtx;
        std::unordered_map<std::string, int> m_mapPerAddress;
        int m_iUnidentified = 0;
    };

    CConnectionAdmission();

    CConnectionAdmission(const CConnectionAdmission&) = delete;
    CConnectionAdmission& operator=(const CConnectionAdmission&) = delete;

    // Limits below 0 are taken as 0 (none).
    void SetLimits(int perAddress, int unidentified);
    int GetMaxPerAddress() const { return m_iMaxPerAddress.load(); }
    int GetMaxUnidentified() const { return m_iMaxUnidentified.load(); }

    // Admits a connection from the address: the ticket is set when admitted, left empty otherwise.
    EVerdict Admit(const std::string& address, std::shared_ptr<CAdmissionTicket>& ticket);

    int GetAddressCount(const std::string& address) const;
    int GetUnidentifiedCount() const;
    // Addresses with at least one connection.
    int GetNumAddresses() const;

private:
    std::shared_ptr<SCounts> m_spCounts;
    std::atomic<int> m_iMaxPerAddress;
    std::atomic<int> m_iMaxUnidentified;
};

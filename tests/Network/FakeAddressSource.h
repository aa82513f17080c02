/*
 * Turns a list of plain text records into the linked ifaddrs chain that interface code expects, so
 * tests need no real network interfaces. A test fills the public record list, GetAddresses builds
 * nodes that point into deques owned by the source, and the two counters let a test compare reads
 * with frees. A chain stays valid until the next successful read or the end of the source,
 * whichever comes first.
 */
#pragma once

// Address records from a list the test sets, in place of getifaddrs.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Network/PosixNetworkInterfaces.h"

namespace
{

const unsigned kUp = IFF_UP | IFF_RUNNING;

// One address record as the system would report it; an empty text leaves that address out.
struct SFakeRecord
{
    std::string name;
    unsigned flags;
    std::string address;
    std::string mask;
    std::string broadcast;
    int family;
};

SFakeRecord Record(const std::string& name, unsigned flags, const std::string& address, const std::string& mask = "",
                   const std::string& broadcast = "", int family = AF_INET)
{
    return SFakeRecord{name, flags, address, mask, broadcast, family};
}

// Address records from a list the test sets; each read builds a fresh chain.
class CFakeAddressSource : public CPosixNetworkInterfaces::IAddressSource
{
public:
    std::vector<SFakeRecord> m_vfrRecords;
    bool m_bFail = false;
    int m_iReads = 0;
    int m_iFrees = 0;

    bool GetAddresses(ifaddrs** list) override
    {
        ++m_iReads;
        // A failed read is still counted, and it leaves *list and the chain of the previous read
        // untouched.
        if (m_bFail)
            return false;
        m_dqNodes.clear();
        m_dqAddresses.clear();
        m_dqNames.clear();
        ifaddrs* previous = nullptr;
        *list = nullptr;
        for (const SFakeRecord& record : m_vfrRecords)
        {
            // A deque keeps its elements in place while it grows at the end, so pointers to
            // earlier nodes, names and addresses stay good.
            m_dqNodes.emplace_back();
            ifaddrs& node = m_dqNodes.back();
            memset(&node, 0, sizeof(node));
            m_dqNames.push_back(record.name);
            node.ifa_name = record.name.empty() ? nullptr : &m_dqNames.back()[0];
            node.ifa_flags = record.flags;
            // The record's family applies to this address alone; mask and broadcast are built as
            // IPv4 even for an IPv6 record.
            node.ifa_addr = MakeAddress(record.address, record.family);
            node.ifa_netmask = MakeAddress(record.mask, AF_INET);
            node.ifa_broadaddr = MakeAddress(record.broadcast, AF_INET);
            if (previous != nullptr)
                previous->ifa_next = &node;
            else
                *list = &node;
            previous = &node;
        }
        return true;
    }

    // Counts the call and releases nothing, since the deques own the chain.
    void FreeAddresses(ifaddrs*) override { ++m_iFrees; }

private:
    sockaddr* MakeAddress(const std::string& text, int family)
    {
        if (text.empty())
            return nullptr;
        m_dqAddresses.emplace_back();
        sockaddr_storage& storage = m_dqAddresses.back();
        memset(&storage, 0, sizeof(storage));
        if (family == AF_INET6)
        {
            sockaddr_in6* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ipv6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr);
        }
        else
        {
            sockaddr_in* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
            // A family other than AF_INET6 is stored as given, while the text is still parsed as
            // IPv4.
            ipv4->sin_family = static_cast<sa_family_t>(family);
            inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr);
        }
        return reinterpret_cast<sockaddr*>(&storage);
    }

    std::deque<ifaddrs> m_dqNodes;
    std::deque<sockaddr_storage> m_dqAddresses;
    std::deque<std::string> m_dqNames;
};

} // namespace

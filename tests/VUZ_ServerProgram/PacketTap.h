#pragma once

// A passive tap on an interface of a test's namespace: it keeps the payload of every IPv4 TCP
// segment sent to one port through the interface, in either direction, and puts each
// connection's byte stream together again, so that a test sees what a client really sent,
// whatever the client's timing. A packet socket of every protocol sees the frames that leave
// the interface as well as those that arrive (one of a single protocol sees only the latter).

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Network/NetworkNamespace.h"

namespace servertest
{

class CPacketTap
{
public:
    CPacketTap() = default;
    ~CPacketTap() { Stop(); }

    CPacketTap(const CPacketTap&) = delete;
    CPacketTap& operator=(const CPacketTap&) = delete;

    // Opens the tap on the interface inside the namespace and starts keeping segments sent to
    // the port; false when the socket could not be made there.
    bool Start(CTestNetworkNamespace& ns, const std::string& interfaceName, int port)
    {
        m_iPort = port;
        ns.RunInside([&]() {
            unsigned index = if_nametoindex(interfaceName.c_str());
            if (index == 0)
                return;
            int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
            if (fd < 0)
                return;
            int size = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(ETH_P_ALL);
            address.sll_ifindex = static_cast<int>(index);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            {
                close(fd);
                return;
            }
            m_fd = fd;
        });
        if (m_fd < 0)
            return false;
        m_bRunning = true;
        m_thread = std::thread([this]() { Read(); });
        return true;
    }

    // Stops keeping segments; the frames the socket had to drop stay counted.
    void Stop()
    {
        if (m_fd < 0)
            return;
        m_bRunning = false;
        m_thread.join();
        tpacket_stats stats{};
        socklen_t length = sizeof(stats);
        if (getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
            m_uDropped += stats.tp_drops;
        close(m_fd);
        m_fd = -1;
    }

    // Frames the kernel dropped before the tap read them: with any, a stream may lack bytes.
    unsigned Dropped() const { return m_uDropped; }

    // The bytes each connection sent to the port, in their stream's order, each byte once
    // (retransmissions are kept once); a connection whose start the tap missed begins with
    // its first segment seen.
    std::vector<std::string> Streams() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> streams;
        for (const auto& connection : m_mConnections)
        {
            const SConnection& c = connection.second;
            if (c.m_mSegments.empty())
                continue;
            uint32_t start = c.m_bSynSeen ? c.m_uFirst : c.m_mSegments.begin()->second.first;
            std::map<uint32_t, std::string> ordered;
            for (const auto& segment : c.m_mSegments)
            {
                uint32_t offset = segment.second.first - start;
                std::string& kept = ordered[offset];
                if (segment.second.second.size() > kept.size())
                    kept = segment.second.second;
            }
            std::string stream;
            for (const auto& piece : ordered)
            {
                if (piece.first + piece.second.size() <= stream.size())
                    continue;
                if (piece.first > stream.size())
                    stream.append(piece.first - stream.size(), '\0');
                stream += piece.second.substr(stream.size() - piece.first);
            }
            streams.push_back(stream);
        }
        return streams;
    }

private:
    struct SConnection
    {
        bool m_bSynSeen = false;
        uint32_t m_uFirst = 0;
        // By arrival: sequence number and payload.
        std::multimap<uint32_t, std::pair<uint32_t, std::string>> m_mSegments;
        uint32_t m_uArrivals = 0;
    };

    void Read()
    {
        std::vector<unsigned char> frame(1 << 17);
        // Once stopped, the frames already queued are read too.
        for (;;)
        {
            bool running = m_bRunning;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, running ? 50 : 0) <= 0)
            {
                if (!running)
                    return;
                continue;
            }
            sockaddr_ll from{};
            socklen_t length = sizeof(from);
            ssize_t n = recvfrom(m_fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &length);
            if (n > 0 && from.sll_protocol == htons(ETH_P_IP))
                Keep(frame.data(), static_cast<size_t>(n));
        }
    }

    void Keep(const unsigned char* data, size_t size)
    {
        if (size < sizeof(iphdr))
            return;
        const iphdr* ip = reinterpret_cast<const iphdr*>(data);
        size_t ipLength = ip->ihl * 4u;
        size_t total = ntohs(ip->tot_len);
        if (ip->version != 4 || ip->protocol != IPPROTO_TCP || total > size || ipLength + sizeof(tcphdr) > total)
            return;
        const tcphdr* tcp = reinterpret_cast<const tcphdr*>(data + ipLength);
        size_t tcpLength = tcp->doff * 4u;
        if (ntohs(tcp->dest) != m_iPort || ipLength + tcpLength > total)
            return;
        std::string key = std::to_string(ip->saddr) + ":" + std::to_string(ntohs(tcp->source));
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t seq = ntohl(tcp->seq);
        if (tcp->syn && !m_mConnections[key].m_mSegments.empty())
        {
            // The client's port serves a new connection: the old one is kept apart.
            m_mConnections[key + "#" + std::to_string(m_mConnections.size())] = std::move(m_mConnections[key]);
            m_mConnections[key] = SConnection();
        }
        SConnection& c = m_mConnections[key];
        if (tcp->syn)
        {
            c.m_bSynSeen = true;
            c.m_uFirst = seq + 1;
            return;
        }
        if (total > ipLength + tcpLength)
            c.m_mSegments.emplace(c.m_uArrivals++, std::make_pair(seq, std::string(reinterpret_cast<const char*>(
                                                                                       data + ipLength + tcpLength),
                                                                                   total - ipLength - tcpLength)));
    }

    int m_fd = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bRunning{false};
    std::thread m_thread;
    unsigned m_uDropped = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, SConnection> m_mConnections;
};

} // namespace servertest

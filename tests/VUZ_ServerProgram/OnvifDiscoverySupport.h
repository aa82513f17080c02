#pragma once

// What the end-to-end tests of WS-Discovery share: a client namespace joined to the server's by
// a veth pair that carries the discovery group (10.77.0.1 the server, 10.77.0.2 the client), a
// python listener there that keeps every multicast datagram, and a runner of discovery clients.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Network/NetworkNamespace.h"
#include "VUZ_ServerProgram/OnvifClientSupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"

namespace onviftest
{

using servertest::Capture;
using servertest::SServerInstance;

const char SERVER_ADDRESS[] = "10.77.0.1";
const char CLIENT_ADDRESS[] = "10.77.0.2";

// Writes every datagram that reaches the discovery group on the client's link into the output
// file, each followed by a line "=====", after a first line "ready"; ends when the stop file
// appears (or after two minutes).
const char MULTICAST_LISTENER[] = R"(
import os, socket, struct, sys, time
out, stop = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 3702))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack('4s4s', socket.inet_aton('239.255.255.250'), socket.inet_aton(sys.argv[3])))
s.settimeout(0.2)
with open(out, 'ab', buffering=0) as f:
    f.write(b'ready\n')
    end = time.time() + 120
    while not os.path.exists(stop) and time.time() < end:
        try:
            data, sender = s.recvfrom(65536)
        except socket.timeout:
            continue
        f.write(('from %s:%d\n' % sender).encode() + data + b'\n=====\n')
)";

// The server's namespace joined to a client namespace of the test's own by a veth pair with
// multicast on; the server's side is named serverCard (an ordinary host's card name such as
// "enp0s3", or "eth0"), the client's side eth0. The multicast route stays on the pair.
class CDiscoveryLink
{
public:
    explicit CDiscoveryLink(const std::string& serverNamespace, const std::string& serverCard = "eth0")
    {
        const std::string server = "ip -n " + serverNamespace + " ";
        const std::string client = "ip -n " + m_client.Name() + " ";
        m_bReady = m_client.IsCreated() && m_client.Ip("link set lo up") &&
                   Run(server + "link add vzpair0 type veth peer name eth0 netns " + m_client.Name()) &&
                   Run(server + "link set vzpair0 name " + serverCard) &&
                   Run(server + "addr add " + SERVER_ADDRESS + "/24 dev " + serverCard) &&
                   Run(client + "addr add " + CLIENT_ADDRESS + "/24 dev eth0");
        for (const auto& side : {std::make_pair(server, serverCard), std::make_pair(client, std::string("eth0"))})
            m_bReady = m_bReady && Run(side.first + "link set " + side.second + " multicast on") &&
                       Run(side.first + "link set " + side.second + " up") &&
                       Run(side.first + "route add 224.0.0.0/4 dev " + side.second);
    }

    bool IsReady() const { return m_bReady; }
    // A command run inside the client namespace; its output.
    std::string Inside(const std::string& command) const
    {
        return Capture("ip netns exec " + m_client.Name() + " " + command + " 2>&1");
    }

private:
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    CTestNetworkNamespace m_client;
    bool m_bReady = false;
};

// The python listener running on a thread of the test until stopped.
class CMulticastListener
{
public:
    CMulticastListener(SServerInstance& instance, const CDiscoveryLink& link) : m_instance(instance)
    {
        m_bWritten = instance.m_folder.WriteFile("listener.py", MULTICAST_LISTENER);
        m_thread = std::thread([this, &link]() {
            link.Inside("/usr/bin/python3 " + m_instance.m_folder.Path("listener.py") + " " +
                        m_instance.m_folder.Path("multicast.txt") + " " + m_instance.m_folder.Path("stop") + " " +
                        CLIENT_ADDRESS);
        });
    }
    ~CMulticastListener()
    {
        m_instance.m_folder.WriteFile("stop", "");
        m_thread.join();
    }

    std::string Seen() const { return m_instance.m_folder.ReadFile("multicast.txt"); }
    bool WaitFor(const std::string& part, int seconds = 15) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!Has(Seen(), part))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool IsWritten() const { return m_bWritten; }

private:
    SServerInstance& m_instance;
    bool m_bWritten;
    std::thread m_thread;
};

// Runs a discovery client in the client namespace until its output holds every part (the
// first probes after the link came up may be lost), at most a few times.
inline std::string DiscoverUntil(const CDiscoveryLink& link, const std::string& command,
                          const std::vector<std::string>& parts)
{
    std::string output;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        output = link.Inside(command);
        bool all = true;
        for (const std::string& part : parts)
            all = all && Has(output, part);
        if (all)
            break;
    }
    return output;
}

} // namespace onviftest

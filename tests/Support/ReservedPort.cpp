#include "Support/ReservedPort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport
{

namespace
{

// The ports the system picks for sockets bound to port 0.
void AutomaticRange(int& low, int& high)
{
    low = 32768;
    high = 60999;
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        int first = 0, last = 0;
        if (std::fscanf(file, "%d %d", &first, &last) == 2 && first > 0 && first <= last)
        {
            low = first;
            high = last;
        }
        std::fclose(file);
    }
}

// A socket named after the port in the abstract local namespace: one at a time per port on
// the host (per network namespace), gone with its process.
int Reserve(int port)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::string name = "vuz-test-port-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the port can be bound on every IPv4 address, for TCP and UDP.
bool Unused(int port)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
    {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (!bound)
            return false;
    }
    return true;
}

} // namespace

CReservedPort::CReservedPort()
{
    // The wider of the runs of unprivileged ports below and above the automatic range.
    int low = 0, high = 0;
    AutomaticRange(low, high);
    int first = 1024, last = low - 1;
    if (65535 - high > last - first)
    {
        first = high + 1;
        last = 65535;
    }
    if (last < first)
        return;
    // Tests that start together begin their search in different places.
    const int count = last - first + 1;
    unsigned long long seed = static_cast<unsigned long long>(getpid()) * 7919ULL +
                              static_cast<unsigned long long>(
                                  std::chrono::steady_clock::now().time_since_epoch().count() / 1000);
    int start = static_cast<int>(seed % static_cast<unsigned long long>(count));
    for (int i = 0; i < count; ++i)
    {
        int port = first + (start + i) % count;
        int reservation = Reserve(port);
        if (reservation < 0)
            continue;
        if (Unused(port))
        {
            m_iReservation = reservation;
            m_iPort = port;
            return;
        }
        close(reservation);
    }
}

CReservedPort::~CReservedPort()
{
    if (m_iReservation >= 0)
        close(m_iReservation);
}

} // namespace testsupport

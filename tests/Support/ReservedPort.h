#pragma once

namespace testsupport
{

// A port number that no other socket takes while the object lives, for a test whose code
// (or peer program) binds it later, or binds it again after letting it go. The port lies
// outside the system's range for automatically chosen ports, so no socket bound to port 0,
// in this process or any other, gets it; other tests are kept off it by the reservation, a
// local socket named after the port. Nothing is bound to the port itself.
class CReservedPort
{
public:
    CReservedPort();
    ~CReservedPort();

    CReservedPort(const CReservedPort&) = delete;
    CReservedPort& operator=(const CReservedPort&) = delete;

    // 0 when no port could be reserved.
    int Port() const { return m_iPort; }

private:
    int m_iReservation = -1;
    int m_iPort = 0;
};

} // namespace testsupport

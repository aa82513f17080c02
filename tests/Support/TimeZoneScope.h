#pragma once

// Sets the process's time zone (TZ) for the scope's life and gives the previous one back.

#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport
{

class CTimeZoneScope
{
public:
    explicit CTimeZoneScope(const char* zone)
    {
        const char* previous = std::getenv("TZ");
        m_bHadZone = previous != nullptr;
        if (m_bHadZone)
            m_sPrevious = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~CTimeZoneScope()
    {
        if (m_bHadZone)
            setenv("TZ", m_sPrevious.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    CTimeZoneScope(const CTimeZoneScope&) = delete;
    CTimeZoneScope& operator=(const CTimeZoneScope&) = delete;

private:
    bool m_bHadZone;
    std::string m_sPrevious;
};

} // namespace testsupport

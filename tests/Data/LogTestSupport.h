#pragma once

// Helpers of the logger tests: a process time zone for one scope.

#include <stdlib.h>
#include <time.h>

#include <string>

namespace logtest
{
// Central European rules: summer time from the last Sunday of March 02:00 (a 23-hour day) to
// the last Sunday of October 03:00 (a 25-hour day). Needs no zone files.
const char* const CENTRAL_EUROPE_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

class CTimeZoneScope
{
public:
    explicit CTimeZoneScope(const char* zone)
    {
        const char* previous = getenv("TZ");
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
} // namespace logtest

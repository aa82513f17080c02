#pragma once

// Bounds the log records that peers can cause (a record per datagram, per bad packet, per
// failed login): per source (an address, a device) at most a few records in each period, and
// at most a total for all sources together. Records held back are counted per source; the
// count goes with the next record let through for that source, and whatever is left is
// collected for a summary record once a period. Sources beyond the table's size share one entry,
// so that a peer that changes its address cannot grow the table.

#include <mutex>
#include <string>
#include <unordered_map>

#include "Runtime/SeededHash.h"

class CLogRateLimiter
{
public:
    static const unsigned int DEFAULT_RECORDS_PER_SOURCE = 10;
    static const unsigned int DEFAULT_RECORDS_IN_TOTAL = 100;
    static const unsigned long long DEFAULT_PERIOD = 60ULL * 1000000ULL;  // microseconds
    static const size_t DEFAULT_MAX_SOURCES = 256;
    // Characters of a peer's text kept in a record.
    static const size_t MAX_PEER_TEXT = 64;

    CLogRateLimiter(unsigned int perSource = DEFAULT_RECORDS_PER_SOURCE,
                    unsigned int inTotal = DEFAULT_RECORDS_IN_TOTAL, unsigned long long period = DEFAULT_PERIOD,
                    size_t maxSources = DEFAULT_MAX_SOURCES);

    CLogRateLimiter(const CLogRateLimiter&) = delete;
    CLogRateLimiter& operator=(const CLogRateLimiter&) = delete;

    // Whether a record for the source may be logged at now (microseconds of a monotonic clock).
    // When it may, suppressed is the number of the source's records held back since its last
    // record and not yet collected; otherwise the record is counted.
    bool Allow(const std::string& source, unsigned long long now, unsigned int& suppressed);
    // The same at mu::GetTimestamp().
    bool Allow(const std::string& source, unsigned int& suppressed);

    // Once a period at most: true with the records held back and not reported with a later
    // record of their source since the last collection; false (count 0) otherwise.
    bool CollectSuppressed(unsigned long long now, unsigned long long& count);

    // A peer's text as a record shows it: at most maxChars characters (a UTF-8 sequence is not
    // split), followed by "..." when it was longer; control characters become '?'.
    static std::string PeerText(const std::string& text, size_t maxChars = MAX_PEER_TEXT);

private:
    struct SWindow
    {
        unsigned long long m_ullStart = 0;
        unsigned int m_uiCount = 0;
        bool m_bStarted = false;

        // Starts a new window when the period has passed.
        void Advance(unsigned long long now, unsigned long long period);
    };
    struct SSource
    {
        SWindow m_wWindow;
        unsigned long long m_ullHeldBack = 0;
    };

    SSource& FindSource(const std::string& source, unsigned long long now);

    const unsigned int m_uiPerSource;
    const unsigned int m_uiInTotal;
    const unsigned long long m_ullPeriod;
    const size_t m_stMaxSources;
    std::mutex m_mtxExclusion;
    std::unordered_map<std::string, SSource, CSeededHash> m_mapSources;
    SSource m_sOthers;  // the sources that found the table full
    SWindow m_wTotal;
    unsigned long long m_ullLastCollection = 0;
    bool m_bCollected = false;
};

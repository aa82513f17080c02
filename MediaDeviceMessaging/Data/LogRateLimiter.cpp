/*
 * Decides for each source, and for all sources together, whether a log record may pass, using
 * fixed windows that restart only when a call finds them expired. Allow and CollectSuppressed take
 * the mutex; FindSource and Advance take no lock and rely on their caller holding it. A refusal
 * raises the held-back count of the source's entry, which is later handed out with an allowed
 * record, moved to the shared entry on eviction, or summed up by a collection.
 */
#include "Data/LogRateLimiter.h"

#include "Runtime/Clocks.h"

void CLogRateLimiter::SWindow::Advance(unsigned long long now, unsigned long long period)
{
    // Testing now against the start first keeps the unsigned difference from wrapping, so a time
    // before the start opens a new window. With start 1000 and period 100, 1099 stays in the
    // window and 1100 begins another.
    if (m_bStarted && now >= m_ullStart && now - m_ullStart < period)
        return;
    m_ullStart = now;
    m_uiCount = 0;
    m_bStarted = true;
}

CLogRateLimiter::CLogRateLimiter(unsigned int perSource, unsigned int inTotal, unsigned long long period,
                                 size_t maxSources)
    : m_uiPerSource(perSource), m_uiInTotal(inTotal), m_ullPeriod(period), m_stMaxSources(maxSources)
{
}

CLogRateLimiter::SSource& CLogRateLimiter::FindSource(const std::string& source, unsigned long long now)
{
    auto found = m_mapSources.find(source);
    if (found != m_mapSources.end())
        return found->second;
    if (m_mapSources.size() >= m_stMaxSources)
    {
        // Sources whose window has passed make room; what they held back stays counted.
        for (auto entry = m_mapSources.begin(); entry != m_mapSources.end();)
        {
            const SWindow& window = entry->second.m_wWindow;
            if (now >= window.m_ullStart && now - window.m_ullStart < m_ullPeriod)
            {
                ++entry;
                continue;
            }
            m_sOthers.m_ullHeldBack += entry->second.m_ullHeldBack;
            // erase already yields the next entry, so this branch must not advance the iterator as
            // well.
            entry = m_mapSources.erase(entry);
        }
        if (m_mapSources.size() >= m_stMaxSources)
            return m_sOthers;
    }
    return m_mapSources[source];
}

bool CLogRateLimiter::Allow(const std::string& source, unsigned long long now, unsigned int& suppressed)
{
    suppressed = 0;
    std::lock_guard<std::mutex> guard(m_mtxExclusion);
    SSource& entry = FindSource(source, now);
    entry.m_wWindow.Advance(now, m_ullPeriod);
    m_wTotal.Advance(now, m_ullPeriod);
    // Both windows must have been advanced by now, or counts of an expired period would refuse the
    // record. A refusal raises neither window count, so a noisy source does not use up the total
    // with records that were never logged.
    if (entry.m_wWindow.m_uiCount >= m_uiPerSource || m_wTotal.m_uiCount >= m_uiInTotal)
    {
        ++entry.m_ullHeldBack;
        return false;
    }
    ++entry.m_wWindow.m_uiCount;
    ++m_wTotal.m_uiCount;
    suppressed = entry.m_ullHeldBack > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<unsigned int>(entry.m_ullHeldBack);
    entry.m_ullHeldBack = 0;
    return true;
}

bool CLogRateLimiter::Allow(const std::string& source, unsigned int& suppressed)
{
    return Allow(source, mu::GetTimestamp(), suppressed);
}

bool CLogRateLimiter::CollectSuppressed(unsigned long long now, unsigned long long& count)
{
    count = 0;
    std::lock_guard<std::mutex> guard(m_mtxExclusion);
    if (m_bCollected && now >= m_ullLastCollection && now - m_ullLastCollection < m_ullPeriod)
        return false;
    count = m_sOthers.m_ullHeldBack;
    m_sOthers.m_ullHeldBack = 0;
    for (auto& entry : m_mapSources)
    {
        count += entry.second.m_ullHeldBack;
        entry.second.m_ullHeldBack = 0;
    }
    // An empty collection does not start a period, so the next held-back record can be collected
    // without waiting.
    if (count == 0)
        return false;
    m_ullLastCollection = now;
    m_bCollected = true;
    return true;
}

std::string CLogRateLimiter::PeerText(const std::string& text, size_t maxChars)
{
    std::string shown;
    size_t chars = 0;
    size_t position = 0;
    while (position < text.size() && chars < maxChars)
    {
        unsigned char lead = static_cast<unsigned char>(text[position]);
        // The lead byte gives the sequence length: 0xE2 >> 4 is 0xE, so three bytes. A stray
        // continuation byte gets length 1 and is shown as '?'.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which also keeps the
        // loop below inside the text.
        if (position + length > text.size())
            length = 1;
        for (size_t i = 1; i < length; ++i)
        {
            if ((static_cast<unsigned char>(text[position + i]) & 0xC0) != 0x80)
            {
                length = 1;
                break;
            }
        }
        if (length == 1)
            shown += lead < 0x20 || lead == 0x7F || lead >= 0x80 ? '?' : static_cast<char>(lead);
        else
            shown.append(text, position, length);
        position += length;
        ++chars;
    }
    if (position < text.size())
        shown += "...";
    return shown;
}

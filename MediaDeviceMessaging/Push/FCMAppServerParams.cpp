/*
 * Keeps the push credentials in a plain vector that is searched from the front, so a name
 * registered twice always yields its earlier entry.
 */
#include "Push/FCMAppServerParams.h"

#include <algorithm>

void CFCMAppServerParams::RegisterAppServerEntry(const std::string& name, long long senderId, const std::string& key)
{
    SFCMAppServerParamsEntry entry;
    entry.m_llSenderId = senderId;
    entry.m_sAppName = name;
    entry.m_sServerKey = key;
    m_vEntries.push_back(std::move(entry));
}

bool CFCMAppServerParams::FindAppServerParams(const std::string& name, long long& senderId, std::string& key) const
{
    for (const SFCMAppServerParamsEntry& entry : m_vEntries)
    {
        if (entry.m_sAppName == name)
        {
            senderId = entry.m_llSenderId;
            key = entry.m_sServerKey;
            return true;
        }
    }
    return false;
}

void CFCMAppServerParams::Clear()
{
    // The zeroing has to come before clear(), which destroys the strings and ends access to their
    // bytes.
    for (SFCMAppServerParamsEntry& entry : m_vEntries)
        std::fill(entry.m_sServerKey.begin(), entry.m_sServerKey.end(), '\0');
    m_vEntries.clear();
}

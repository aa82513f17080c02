// Feeds a sequence of credentials (WS-Security UsernameToken digests, HTTP Digest answers) to
// the memory that takes each of them once only. The input: one byte for the per-user and
// per-address shares (1 to 16 each), then five bytes a credential: its user (of 4), its source
// address (of 4), its key (of 32, so that keys come again), the step of the clock (-8 to +247
// seconds) and how long it lives (0 to 255 seconds past the clock, or already expired). A plain
// table of the live credentials is the oracle: a credential is refused as replayed exactly when
// the same user's key was taken before and has not expired; refused as over the share exactly
// when its user or address holds its share of live credentials; the memory holds no more than
// the shares allow.
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "ONVIFWebExtension/WsseNonceMemory.h"

using fuzzsupport::Check;

namespace
{

const wchar_t* const USERS[] = {L"admin", L"operator", L"", L"\u00e9l\u00e8ve"};
const char* const ADDRESSES[] = {"127.0.0.1", "10.0.0.2", "::1", ""};

struct SLive
{
    long long m_llExpiry;
    int m_iAddress;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::CInput input(data, size);
    const uint8_t shares = input.Byte();
    const size_t perUser = 1 + (shares & 0x0F);
    const size_t perAddress = 1 + (shares >> 4);
    CWsseNonceMemory memory(perUser, perAddress);
    std::map<std::pair<int, std::string>, SLive> live;
    long long now = 1700000000;
    for (int steps = 0; !input.Empty() && steps < 4096; ++steps)
    {
        const int user = input.Byte() % 4;
        const int address = input.Byte() % 4;
        const uint8_t keyByte = input.Byte();
        // Digest answers are keyed by text, token digests by raw bytes: both kinds.
        const std::string key = (keyByte & 0x20) ? "nonce:" + std::to_string(keyByte & 0x1F)
                                                 : std::string(1, static_cast<char>(keyByte & 0x1F));
        now += static_cast<long long>(input.Byte()) - 8;
        const uint8_t lives = input.Byte();
        const long long expiry = lives == 0xFF ? now - 1 : now + lives;

        // The oracle: expired credentials first go.
        for (auto it = live.begin(); it != live.end();)
            it = it->second.m_llExpiry < now ? live.erase(it) : std::next(it);
        size_t userCount = 0;
        size_t addressCount = 0;
        for (const auto& entry : live)
        {
            userCount += entry.first.first == user;
            addressCount += entry.second.m_iAddress == address;
        }
        CWsseNonceMemory::EResult expected;
        const auto token = std::make_pair(user, key);
        if (live.count(token))
            expected = CWsseNonceMemory::NM_REPLAYED;
        else if (userCount >= perUser || addressCount >= perAddress)
            expected = CWsseNonceMemory::NM_FULL;
        else
        {
            expected = CWsseNonceMemory::NM_TAKEN;
            live[token] = SLive{expiry, address};
        }
        const CWsseNonceMemory::EResult result = memory.Remember(USERS[user], key, ADDRESSES[address], expiry, now);
        Check(result == expected);
        Check(memory.GetCount() == live.size());
        Check(memory.GetUserCount(USERS[user]) <= perUser && memory.GetAddressCount(ADDRESSES[address]) <= perAddress);
        Check(memory.GetCount() <= 4 * perUser && memory.GetCount() <= 4 * perAddress);
    }
    return 0;
}

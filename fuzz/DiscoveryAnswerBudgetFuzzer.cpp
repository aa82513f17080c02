// Feeds a sequence of discovery answers to the budget of bytes that the ONVIF discovery may
// send. The input: four bytes an answer: its asker's address (of 16, or a new one when the
// first byte's high bit is set; with its next bit too, 512 new askers come first, to fill the
// table of addresses), the step of the monotonic clock (0 to 127 ms, or that many seconds when
// the second byte's high bit is set), and the answer's size (0 to 64 KiB, doubled when the
// first byte's bit 0x20 is set). Checks, as a token bucket allows: in every span of time
// the bytes taken for one address are at most its burst and what refills in the span, and for
// all addresses together the total's; a refused answer takes nothing; an address with room left
// after a full refill of everything takes an answer that fits.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "ONVIFWebExtension/DiscoveryAnswerBudget.h"

using fuzzsupport::Check;

namespace
{

typedef CDiscoveryAnswerBudget B;

struct STake
{
    long long m_llAtMs;
    long long m_llBytes;
};

// Every span that ends with the last take holds no more than the bucket allows.
void CheckSpans(const std::vector<STake>& takes, long long burst, long long perSecond)
{
    if (takes.empty())
        return;
    const long long end = takes.back().m_llAtMs;
    long long sum = 0;
    for (size_t i = takes.size(); i-- > 0;)
    {
        sum += takes[i].m_llBytes;
        Check(sum <= burst + (end - takes[i].m_llAtMs) * perSecond / 1000);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::CInput input(data, size);
    B budget;
    long long now = 5000;
    long long fresh = 0;
    std::map<std::string, std::vector<STake>> perAddress;
    std::vector<STake> total;
    for (int steps = 0; !input.Empty() && steps < 2048; ++steps)
    {
        const uint8_t who = input.Byte();
        const uint8_t step = input.Byte();
        const long long bytes = static_cast<long long>(input.Number(2)) * ((who & 0x20) ? 2 : 1);
        const std::string address = (who & 0x80) ? "192.0.2." + std::to_string(fresh++) + "#"
                                                 : "10.1.1." + std::to_string(who & 0x0F);
        const long long advance = (step & 0x80) ? static_cast<long long>(step & 0x7F) * 1000 : step;
        now += advance;
        if ((who & 0xC0) == 0xC0)
        {
            for (int i = 0; i < 512; ++i)
                budget.HasRoom("198.51.100." + std::to_string(fresh++), now);
        }
        // After a full refill of the total, an address's bucket is full too.
        const bool rested = advance * B::TOTAL_PER_SECOND / 1000 >= B::TOTAL_BURST;
        const bool roomy = budget.HasRoom(address, now);
        const bool taken = budget.Take(address, bytes, now);
        if (rested && roomy)
            Check(taken == (bytes <= B::ADDRESS_BURST));
        if (!taken)
            continue;
        perAddress[address].push_back(STake{now, bytes});
        total.push_back(STake{now, bytes});
        CheckSpans(perAddress[address], B::ADDRESS_BURST, B::ADDRESS_PER_SECOND);
        CheckSpans(total, B::TOTAL_BURST, B::TOTAL_PER_SECOND);
    }
    return 0;
}

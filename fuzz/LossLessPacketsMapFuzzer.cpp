// Drives the packets map of a stream direction with inserts, removals, look-ups and clears
// of pool packets numbered by the input, checked against a plain map. A packet taken out
// goes back to the pool by its status: one still being sent only when its send completes.
// Byte 0 is the map's capacity; then 3-byte operations: a byte whose low 2 bits choose
// insert (bit 2: the packet is still being sent), remove, clear or log, and a 2-byte
// little-endian sequence number.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "Support/NullLogger.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/LossLessPacketsMap.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

const int POOL_PACKETS = 64;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 3 * 4096 + 1)
        return 0;
    // Takes records of every severity, so that they are all made, and keeps none.
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    // One pool for every input: making it costs more than an input, and each input gives
    // every packet back.
    static CBinaryPacketsPool& pool = *new CBinaryPacketsPool(POOL_PACKETS);
    std::vector<SBinaryPacketFields*> sending; // removed while being sent: completed below
    {
        CLossLessPacketsMap map(data[0], &logger);
        std::map<unsigned int, SBinaryPacketFields*> model;
        for (size_t p = 1; p + 3 <= size; p += 3)
        {
            const uint8_t op = data[p];
            const unsigned int number = data[p + 1] | static_cast<unsigned int>(data[p + 2]) << 8;
            switch (op & 3)
            {
            case 0:
            {
                SBinaryPacketFields* packet = pool.GetAvailable();
                if (!packet)
                    break;
                packet->m_uiPacketIndex = number;
                packet->m_iStreamUseCount = op >> 4;
                if (op & 4)
                {
                    packet->m_iPendingTransports.store(1);
                    packet->m_bpsStatus = BPS_SEND_RESERVE;
                }
                else
                {
                    packet->m_bpsStatus = BPS_RESERVED;
                }
                const bool inserted = map.Insert(packet);
                Check(inserted == (model.find(number) == model.end()));
                if (inserted)
                {
                    model[number] = packet;
                }
                else
                {
                    // The caller keeps a packet the map refused.
                    packet->m_iPendingTransports.store(0);
                    packet->ReturnPacket();
                }
                break;
            }
            case 1:
            {
                CLossLessPacketsMap::iterator it = map.find(number);
                auto known = model.find(number);
                Check((it == map.end()) == (known == model.end()));
                if (known == model.end())
                {
                    map.Remove(it);
                    break;
                }
                Check(it->second == known->second);
                SBinaryPacketFields* packet = known->second;
                const bool wasSending = packet->m_bpsStatus == BPS_SEND_RESERVE;
                map.Remove(it);
                model.erase(known);
                if (wasSending)
                {
                    Check(packet->m_bpsStatus == BPS_SEND_ONCE);
                    sending.push_back(packet);
                }
                break;
            }
            case 2:
                for (auto& entry : model)
                    if (entry.second->m_bpsStatus == BPS_SEND_RESERVE)
                        sending.push_back(entry.second);
                map.Clear();
                model.clear();
                break;
            default:
                map.Log(IBaseLogger::SEV_STATUS, L"Packets map");
                break;
            }
            Check(map.size() == model.size() && map.empty() == model.empty());
            auto known = model.begin();
            for (CLossLessPacketsMap::iterator it = map.begin(); it != map.end(); ++it, ++known)
                Check(known != model.end() && it->first == known->first && it->second == known->second);
            Check(pool.GetNumUsedPackets() == static_cast<int>(model.size() + sending.size()));
        }
        for (auto& entry : model)
            if (entry.second->m_bpsStatus == BPS_SEND_RESERVE)
                sending.push_back(entry.second);
    }
    // The sends complete: every packet is back.
    for (SBinaryPacketFields* packet : sending)
        packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0);
    Check(pool.GetNumUsedPackets() == 0);
    return 0;
}

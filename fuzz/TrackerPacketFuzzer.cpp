// Feeds arbitrary bytes to the GPS tracker packet reader: a packet is taken exactly when the
// result says so, and what it carries is a bounded identity, a real time of day and a real
// position exactly when the fix result says one was read.
#include <cstdint>
#include <cstdlib>

#include "Wire/TrackerPacketFields.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    STrackerPacketFields fields;
    bool taken = fields.ReadItemsFromPacket(data, static_cast<int>(size));
    Check(taken == (fields.m_iReadResult == STrackerPacketFields::TRR_OK));
    Check(fields.m_uiValid == (taken ? 1u : 0u));
    Check(fields.m_iReadResult >= STrackerPacketFields::TRR_OK &&
          fields.m_iReadResult <= STrackerPacketFields::TRR_BAD_IMEI);
    Check(fields.m_iFixResult >= STrackerPacketFields::TFR_NONE &&
          fields.m_iFixResult <= STrackerPacketFields::TFR_BAD_LONGITUDE);
    Check(((fields.m_uiFlags & STrackerPacketFields::TPF_POSITION) != 0) ==
          (fields.m_iFixResult == STrackerPacketFields::TFR_POSITION));
    if (!taken)
    {
        Check(fields.m_uiFlags == 0 && fields.m_sIMEI.empty());
        return 0;
    }
    Check(!fields.m_sIMEI.empty() && static_cast<int>(fields.m_sIMEI.size()) <= STrackerPacketFields::MAX_IMEI_LENGTH);
    for (char c : fields.m_sIMEI)
        Check(c > ' ' && c <= '~');
    // A time of day, never a full day.
    if (fields.m_uiFlags & STrackerPacketFields::TPF_TIME_OF_DAY)
        Check(fields.m_iTimeOfDay >= 0 && fields.m_iTimeOfDay < 86400);
    if (fields.m_uiFlags & STrackerPacketFields::TPF_POSITION)
        Check(fields.m_dLatitude >= -90 && fields.m_dLatitude <= 90 && fields.m_dLongitude >= -180 &&
              fields.m_dLongitude <= 180);
    return 0;
}

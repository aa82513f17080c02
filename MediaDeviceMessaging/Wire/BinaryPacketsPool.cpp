/*
 * Hands out and takes back a fixed number of packet records, each with its own part of one storage
 * block. Free slots form a list linked by index: taking a record pops the head, and giving it back
 * clears it and pushes its slot on again. A return comes from the holder or from the last
 * transport completion, and the record's atomic pending word settles which of them frees it. One
 * mutex guards the table, the storage and the wanted size. A new size waits until no record is in
 * use, because rebuilding deletes the slots and may move the storage.
 */
#include "Wire/BinaryPacketsPool.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// The status number is the index here, so the order of the texts must follow the numeric values of
// the packet statuses.
const char* const s_szStatusTexts[NUM_BINARY_PACKET_STATUSES] = {"Avail", "Lock", "Send Res.",
                                                                  "Send Once", "Reserved"};

// snprintf into what is left of the buffer; the length printed, or -1 when it does not fit
// (the partial text is cut off again).
int PrintLine(char* buffer, int size, int used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

int PrintLine(char* buffer, int size, int used, const char* format, ...)
{
    int room = size - used;
    if (room <= 0)
        return -1;
    va_list arguments;
    va_start(arguments, format);
    int printed = std::vsnprintf(buffer + used, static_cast<size_t>(room), format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole text needs without its terminator, so with 6 bytes of
    // room a result of 5 fits and 6 does not. Errors, which come back negative, and empty texts
    // count as not fitting too.
    if (printed < 1 || printed > room - 1)
    {
        buffer[used] = '\0';
        return -1;
    }
    return printed;
}
} // namespace

// Rebuild expects the mutex to be held. If it gets no memory, the pool stays without a table:
// GetAvailable then returns null, the counters give 0, and ReallocatePacketsBuffer can try again.
CBinaryPacketsPool::CBinaryPacketsPool(int iNumPackets)
    : m_pSlotTable(nullptr), m_pPacketStorage(nullptr), m_iWantedNumPackets(BoundNumPackets(iNumPackets))
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    Rebuild();
}

// Takes no lock and does not look at the use count, so no thread may still be using the pool or
// its records.
CBinaryPacketsPool::~CBinaryPacketsPool()
{
    if (m_pSlotTable)
    {
        delete[] m_pSlotTable->m_pSlots;
        delete m_pSlotTable;
    }
    std::free(m_pPacketStorage);
}

// With 1600 bytes per record the upper bound is 1342177, so -5 gives 0 and 2000000 gives 1342177.
int CBinaryPacketsPool::BoundNumPackets(int iNumPackets)
{
    if (iNumPackets < 0)
        return 0;
    return iNumPackets > MAX_NUM_PACKETS ? MAX_NUM_PACKETS : iNumPackets;
}

const char* CBinaryPacketsPool::GetStatusText(int status)
{
    if (status < 0 || status >= NUM_BINARY_PACKET_STATUSES)
        return "Unknown";
    return s_szStatusTexts[status];
}

// Pops the head of the free list: with head 0 linked to 1, slot 0 is handed out and 1 becomes the
// head. The peak rises only when the use count passes it, and Rebuild sets it back to 0.
SBinaryPacketFields* CBinaryPacketsPool::TakeSlot()
{
    SSlotTable* table = m_pSlotTable;
    if (!table || table->m_iFreeHead < 0)
        return nullptr;
    int index = table->m_iFreeHead;
    SPacketSlot& slot = table->m_pSlots[index];
    table->m_iFreeHead = slot.m_iNext;
    slot.m_iNext = -1;
    slot.m_bInUse = true;
    ++table->m_iNumUsed;
    if (table->m_iNumUsed > table->m_iPeakUsed)
        table->m_iPeakUsed = table->m_iNumUsed;
    return &slot.m_bpfPacket;
}

void CBinaryPacketsPool::ReleaseSlot(int index)
{
    SSlotTable* table = m_pSlotTable;
    SPacketSlot& slot = table->m_pSlots[index];
    // A second return of a free slot stops here. Pushing it twice would let the free list hand one
    // record to two takers.
    if (!slot.m_bInUse || table->m_iNumUsed <= 0)
        return;
    slot.m_bInUse = false;
    slot.m_iNext = table->m_iFreeHead;
    table->m_iFreeHead = index;
    --table->m_iNumUsed;
}

// The record sits at the same offset in each slot, so its distance from the first record is a
// multiple of the slot size. With slots of 200 bytes, a distance of 600 gives index 3 and 650
// gives -1. Null and addresses before the first or after the last record give -1 too.
int CBinaryPacketsPool::SlotIndexOf(const SBinaryPacketFields* pPacket) const
{
    const SSlotTable* table = m_pSlotTable;
    if (!table || !pPacket || table->m_iNumSlots <= 0)
        return -1;
    uintptr_t first = reinterpret_cast<uintptr_t>(&table->m_pSlots[0].m_bpfPacket);
    uintptr_t address = reinterpret_cast<uintptr_t>(pPacket);
    if (address < first)
        return -1;
    uintptr_t distance = address - first;
    if (distance % sizeof(SPacketSlot) != 0)
        return -1;
    uintptr_t index = distance / sizeof(SPacketSlot);
    return index < static_cast<uintptr_t>(table->m_iNumSlots) ? static_cast<int>(index) : -1;
}

SBinaryPacketFields* CBinaryPacketsPool::GetAvailable()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    return TakeSlot();
}

// pOut needs room for iMaximum records. With 5 free, a request for 3 to 8 takes 5, and a request
// for at least 6 takes none.
int CBinaryPacketsPool::GetMultipleAvailable(int iMinimum, int iMaximum, SBinaryPacketFields** pOut)
{
    if (!pOut)
        return 0;
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    SSlotTable* table = m_pSlotTable;
    int available = table ? table->m_iNumSlots - table->m_iNumUsed : 0;
    if (available < iMinimum)
        return 0;
    int taken = 0;
    while (taken < iMaximum)
    {
        SBinaryPacketFields* packet = TakeSlot();
        if (!packet)
            break;
        pOut[taken++] = packet;
    }
    if (taken >= iMinimum)
        return taken;
    // Reached when iMinimum is larger than iMaximum: with 5 free, a request for 4 to 2 takes 2 and
    // gives them back here.
    while (taken > 0)
        ReleaseSlot(SlotIndexOf(pOut[--taken]));
    return 0;
}

// Clears the record before its slot joins the free list, so the next taker finds no old completion
// handler in it. A record outside the table is reset but joins no list.
void CBinaryPacketsPool::FinishReturn(SBinaryPacketFields* pPacket)
{
    pPacket->m_bpsStatus = BPS_AVAIL;
    pPacket->MinimalReset();
    int index = SlotIndexOf(pPacket);
    if (index >= 0)
        ReleaseSlot(index);
}

// Comes last in a return, because Rebuild deletes the slots and with them the returned record.
// Since the real size is compared with the wanted one, a rebuild that failed is tried again at a
// later idle moment.
void CBinaryPacketsPool::ResizeIfIdle()
{
    SSlotTable* table = m_pSlotTable;
    int slots = table ? table->m_iNumSlots : 0;
    int used = table ? table->m_iNumUsed : 0;
    if (slots != m_iWantedNumPackets && used == 0)
        Rebuild();
}

void CBinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket)
{
    if (!pPacket)
        return;
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    int index = SlotIndexOf(pPacket);
    // ClaimForReturn marks a held record as reclaimed and answers false, so its slot stays in use
    // until ReturnCompletedPacket runs.
    if (index >= 0 && m_pSlotTable->m_pSlots[index].m_bInUse && !pPacket->ClaimForReturn())
        return; // a transport still holds it: its last completion brings it back
    FinishReturn(pPacket);
    ResizeIfIdle();
}

void CBinaryPacketsPool::ReturnCompletedPacket(SBinaryPacketFields* pPacket)
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    // The marks go before the slot becomes free. A completing mark left behind could make a later
    // ClaimForReturn take the record for one still held.
    pPacket->m_iPendingTransports.fetch_and(
        ~(SBinaryPacketFields::PENDING_COMPLETING | SBinaryPacketFields::PENDING_RECLAIMED));
    FinishReturn(pPacket);
    ResizeIfIdle();
}

int CBinaryPacketsPool::ReturnAllMissingPackets()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    SSlotTable* table = m_pSlotTable;
    if (!table)
        return 0;
    // Only records that their holders gave back are taken: those still waiting for a
    // transport's last completion, which then brings them to the free list. A record that
    // its taker, a keeper or a transport still holds is never handed out again.
    int reclaimed = 0;
    for (int i = 0; i < table->m_iNumSlots; ++i)
    {
        const SPacketSlot& slot = table->m_pSlots[i];
        int pending = slot.m_bpfPacket.m_iPendingTransports.load();
        if (slot.m_bInUse && (pending & SBinaryPacketFields::PENDING_RECLAIMED) != 0)
            ++reclaimed;
    }
    ResizeIfIdle();
    return reclaimed;
}

// With 100 slots and 3 in use, a request for 50 leaves the 100 in place until a return brings the
// use count to 0.
void CBinaryPacketsPool::SetNumPackets(int iNumPackets)
{
    int wanted = BoundNumPackets(iNumPackets);
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    if (wanted == m_iWantedNumPackets)
        return;
    m_iWantedNumPackets = wanted;
    ResizeIfIdle();
}

bool CBinaryPacketsPool::ReallocatePacketsBuffer()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    if (m_pSlotTable && m_pSlotTable->m_iNumUsed > 0)
        return false;
    return Rebuild();
}

// Prepares the new table and storage before dropping the old table, so a failure returns false and
// leaves the pool as it was. The caller must have made sure that no record is in use.
bool CBinaryPacketsPool::Rebuild()
{
    int count = m_iWantedNumPackets;
    SSlotTable* table = new (std::nothrow) SSlotTable();
    if (!table)
        return false;
    table->m_pSlots = count > 0 ? new (std::nothrow) SPacketSlot[count] : nullptr;
    if (count > 0 && !table->m_pSlots)
    {
        delete table;
        return false;
    }
    char* storage = m_pPacketStorage;
    if (count > 0)
    {
        // A failed realloc leaves the old block valid. A successful one may have moved it, so no
        // step after this may fail.
        storage = static_cast<char*>(
            std::realloc(m_pPacketStorage, static_cast<size_t>(count) * PACKET_STORAGE_SIZE));
        if (!storage)
        {
            delete[] table->m_pSlots;
            delete table;
            return false;
        }
    }
    else
    {
        // Size 0 is handled apart, because what realloc does with 0 bytes depends on the
        // implementation.
        std::free(m_pPacketStorage);
        storage = nullptr;
    }

    if (m_pSlotTable)
    {
        delete[] m_pSlotTable->m_pSlots;
        delete m_pSlotTable;
    }
    m_pPacketStorage = storage;
    table->m_iNumSlots = count;
    table->m_iNumUsed = 0;
    table->m_iPeakUsed = 0;
    table->m_iFreeHead = count > 0 ? 0 : -1;
    for (int i = 0; i < count; ++i)
    {
        SPacketSlot& slot = table->m_pSlots[i];
        // Three slots are linked as 0, 1, 2 and the end mark -1, and slot 2 borrows the storage
        // from offset 3200 to 4799.
        slot.m_iNext = i + 1 < count ? i + 1 : -1;
        slot.m_bInUse = false;
        slot.m_bpfPacket.m_mbpBuffer.AssignStaticBlock(storage + static_cast<size_t>(i) * PACKET_STORAGE_SIZE,
                                                       PACKET_STORAGE_SIZE);
        slot.m_bpfPacket.m_pPool = this;
    }
    m_pSlotTable = table;
    return true;
}

int CBinaryPacketsPool::GetNumPackets()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    return m_pSlotTable ? m_pSlotTable->m_iNumSlots : 0;
}

int CBinaryPacketsPool::GetNumUsedPackets()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    return m_pSlotTable ? m_pSlotTable->m_iNumUsed : 0;
}

int CBinaryPacketsPool::GetPeakPacketsUsed()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    return m_pSlotTable ? m_pSlotTable->m_iPeakUsed : 0;
}

int CBinaryPacketsPool::GetNumAvailablePackets()
{
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    return m_pSlotTable ? m_pSlotTable->m_iNumSlots - m_pSlotTable->m_iNumUsed : 0;
}

int CBinaryPacketsPool::DumpAll(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    int slots = m_pSlotTable ? m_pSlotTable->m_iNumSlots : 0;
    int used = m_pSlotTable ? m_pSlotTable->m_iNumUsed : 0;
    int total = PrintLine(buffer, size, 0, "Used: %d; Available: %d\r\n", used, slots - used);
    if (total < 0)
        return 0;

    int counts[NUM_BINARY_PACKET_STATUSES] = {};
    for (int i = 0; i < slots; ++i)
    {
        const SBinaryPacketFields& packet = m_pSlotTable->m_pSlots[i].m_bpfPacket;
        int status = packet.m_bpsStatus;
        if (status >= 0 && status < NUM_BINARY_PACKET_STATUSES)
            ++counts[status];
        int printed = PrintLine(buffer, size, total, "Packet #%d: type=%d status=%s size=%d device=%d\r\n", i,
                                static_cast<int>(packet.m_bptPacketType), GetStatusText(status),
                                packet.m_iPacketLength, static_cast<int>(packet.m_uiDeviceID));
        if (printed < 0)
            break;
        total += printed;
    }

    int printed = PrintLine(buffer, size, total, "\r\n");
    if (printed < 0)
        return total;
    total += printed;
    for (int status = 0; status < NUM_BINARY_PACKET_STATUSES; ++status)
    {
        printed = PrintLine(buffer, size, total, "%s: %d\r\n", GetStatusText(status), counts[status]);
        if (printed < 0)
            break;
        total += printed;
    }
    return total;
}

int CBinaryPacketsPool::DumpHTML(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
    int slots = m_pSlotTable ? m_pSlotTable->m_iNumSlots : 0;
    int used = m_pSlotTable ? m_pSlotTable->m_iNumUsed : 0;
    int total = PrintLine(buffer, size, 0,
                          "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th>"
                          "<th>Status</th><th>Size</th><th>Device</th></tr>",
                          used, slots - used);
    if (total < 0)
        total = 0;
    for (int i = 0; i < slots; ++i)
    {
        const SBinaryPacketFields& packet = m_pSlotTable->m_pSlots[i].m_bpfPacket;
        int printed = PrintLine(buffer, size, total,
                                "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                                static_cast<int>(packet.m_bptPacketType), GetStatusText(packet.m_bpsStatus),
                                packet.m_iPacketLength, static_cast<int>(packet.m_uiDeviceID));
        if (printed < 0)
            break;
        total += printed;
    }
    int printed = PrintLine(buffer, size, total, "</table><br/>");
    return printed < 0 ? total : total + printed;
}

void CBinaryPacketsPool::DumpAll(IXMLLogger* pLogger)
{
    if (!pLogger || pLogger->GetLowestLoggerServerity() > IBaseLogger::SEV_WARNING)
        return;

    // The rows are copied under the lock and logged after it, so the logger is never
    // called with the pool locked.
    struct SRow
    {
        int m_iType;
        int m_iStatus;
    };
    std::vector<SRow> rows;
    {
        CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
        int slots = m_pSlotTable ? m_pSlotTable->m_iNumSlots : 0;
        rows.reserve(static_cast<size_t>(slots));
        for (int i = 0; i < slots; ++i)
        {
            const SBinaryPacketFields& packet = m_pSlotTable->m_pSlots[i].m_bpfPacket;
            rows.push_back({static_cast<int>(packet.m_bptPacketType), static_cast<int>(packet.m_bpsStatus)});
        }
    }
    // The rows were copied in slot order, so the row number is the slot number. The records
    // themselves may have changed by now.
    for (size_t i = 0; i < rows.size(); ++i)
    {
        CXMLLogMessage message(L"Pool Packet");
        message.AddParameter(L"Index", static_cast<int>(i));
        message.AddParameter(L"Type", rows[i].m_iType);
        message.AddParameter(L"Status", GetStatusText(rows[i].m_iStatus));
        message.Send(pLogger, IBaseLogger::SEV_WARNING);
    }
}

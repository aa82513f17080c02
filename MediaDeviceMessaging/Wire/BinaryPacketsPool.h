#pragma once

#include "Runtime/MutualExclusion.h"
#include "Wire/BinaryPacketFields.h"

class IXMLLogger;

// The fixed set of packet records through which binary packets are received and relayed,
// so that the media path allocates no memory per packet. Each record borrows its own
// 1600 bytes of one storage area. Any thread may take and return records.
class CBinaryPacketsPool
{
public:
    static const int PACKET_STORAGE_SIZE = 1600;
    // Keeps slots x 1600 bytes within the int range.
    static const int MAX_NUM_PACKETS = 0x7FFFFFFF / PACKET_STORAGE_SIZE;

    explicit CBinaryPacketsPool(int iNumPackets);
    ~CBinaryPacketsPool();

    CBinaryPacketsPool(const CBinaryPacketsPool&) = delete;
    CBinaryPacketsPool& operator=(const CBinaryPacketsPool&) = delete;

    // One free record (status and type left to the caller), or null.
    SBinaryPacketFields* GetAvailable();
    // All or nothing: at least iMinimum and at most iMaximum records written to pOut;
    // returns how many, 0 when fewer than iMinimum could be had.
    int GetMultipleAvailable(int iMinimum, int iMaximum, SBinaryPacketFields** pOut);
    // Gives a record back. A record that a transport still holds goes back to the free
    // list when its last completion arrives.
    void ReturnPacket(SBinaryPacketFields* pPacket);
    // Counts the records in use that their holders have given back and that come back to
    // the free list with their transports' last completion. Records still held (by their
    // taker, by a map that keeps them, or by a transport before their holder gave them back)
    // are left alone: they are never handed out twice.
    int ReturnAllMissingPackets();
    // Asks for a new size (bounded to 0 .. MAX_NUM_PACKETS); it takes effect at once when
    // no record is in use, else when the last one comes back.
    void SetNumPackets(int iNumPackets);

    int GetNumPackets();
    int GetNumUsedPackets();
    int GetPeakPacketsUsed();
    int GetNumAvailablePackets();

    // Text and HTML reports; the number of characters written (they stop at the end of
    // the buffer).
    int DumpAll(char* buffer, int size);
    int DumpHTML(char* buffer, int size);
    // One "Pool Packet" record per slot, with severity Warning.
    void DumpAll(IXMLLogger* pLogger);

    // Rebuilds the storage and the slots at the wanted size; false (nothing changed) when
    // memory cannot be had or a record is in use.
    bool ReallocatePacketsBuffer();

    // The dump text of a status ("Avail", "Lock", "Send Res.", "Send Once", "Reserved").
    static const char* GetStatusText(int status);

private:
    friend struct SBinaryPacketFields;

    struct SPacketSlot
    {
        int m_iNext = -1;
        bool m_bInUse = false;
        SBinaryPacketFields m_bpfPacket;
    };

    struct SSlotTable
    {
        int m_iFreeHead;
        int m_iNumSlots;
        int m_iNumUsed;
        int m_iPeakUsed;
        SPacketSlot* m_pSlots;
    };

    // The return that the record's last transport completion makes.
    void ReturnCompletedPacket(SBinaryPacketFields* pPacket);

    // The following run with m_meExclusion held.
    SBinaryPacketFields* TakeSlot();
    void ReleaseSlot(int index);
    int SlotIndexOf(const SBinaryPacketFields* pPacket) const;
    void FinishReturn(SBinaryPacketFields* pPacket);
    void ResizeIfIdle();
    bool Rebuild();

    static int BoundNumPackets(int iNumPackets);

    CMutualExclusion m_meExclusion;
    SSlotTable* m_pSlotTable;
    char* m_pPacketStorage;
    int m_iWantedNumPackets;
};

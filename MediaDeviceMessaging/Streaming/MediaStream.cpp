/*
 * Holds the state of one media source: the targets that want it, a bounded store of recent packets
 * ordered by serial, and the codec headers found in its packets. Update takes an arriving packet,
 * decides whether it is next in order, trims and fills the store, and passes runs of consecutive
 * serials to the hub. A gap may schedule a delayed request for the missing range, and
 * SendStoredPackets answers requests of that sort out of the same store. m_meExclusion guards the
 * targets, the store and the distribution position; m_meHeaders guards the encoder headers and,
 * where both are held, is taken second. ReleaseResources has to run while the store and the
 * request task still exist.
 */
#include "Streaming/MediaStream.h"

#include <cstring>
#include <vector>
#include <iterator>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/StateReport.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/TextConversions.h"
#include "Runtime/TextSearch.h"
#include "Streaming/StreamReservedPacketsMap.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MissingPacketsReport.h"
#include "Wire/AVCDecoderConfigurationRecord.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const unsigned int FLAG_FRAME_START = 1;
// ExtractH264Header sets this on a packet in which it meets an SPS or PPS; MarkBroadcastHeaders
// then copies it to the media record.
const unsigned int FLAG_PARAMETER_SETS = 0x10;
// Bounds for the capacity worked out from the packet rate. The lower one is also the size of the
// store that AddPacketToMap creates when there is none.
const unsigned int MIN_STORE_CAPACITY = 32;
const unsigned int MAX_STORE_CAPACITY = 500;
// GetResendingStats does not shrink the resend window below this. ReportState divides the window
// by 1000 to print milliseconds, so the unit is microseconds and this is one second.
const unsigned long long MIN_RESEND_WINDOW = 1000000ULL;

bool LoggerTakes(IXMLLogger* logger, IBaseLogger::Severity severity)
{
    // A null logger takes nothing, so callers can test this once and skip building the record.
    return logger && logger->GetLowestLoggerServerity() <= severity;
}

bool IsRemoteKind(int kind)
{
    // Monitors and guests share m_setRemoteTargets and the Broadcast encoder; local targets have
    // their own set and use the Recording one.
    return kind == SStreamTarget::KIND_MONITOR || kind == SStreamTarget::KIND_GUEST;
}

// Appends a formatted piece when it fits whole; false (nothing counted) when it does not.
bool AppendPiece(int size, int& used, int written)
{
    // A length equal to the room left is refused too, since the terminating zero would have no
    // place. With size 10 and used 6, a piece of 3 is counted and a piece of 4 is not.
    if (written < 0 || written >= size - used)
        return false;
    used += written;
    return true;
}
} // namespace

// One task object serves all the requests of this stream; the connection and the first missing
// serial travel as arguments of each Schedule call. Both callbacks must release the references
// taken for the request.
CMediaStream::CMediaStream()
    : m_pstmRequestTask(new CScheduledTaskMethod<CMediaStream>(this, &CMediaStream::TimeToRequestMissingPackets,
                                                               &CMediaStream::AbortMissingPacketsRequest))
{
}

CMediaStream::CMediaStream(const SStreamSource& source, IMediaStreamManagement* hub) : CMediaStream()
{
    // The source and the hub must be in place before the calls below, which ask the hub about this
    // source. Without a hub the stream starts with no store and no scheduler.
    m_ssSource = source;
    m_pmsmHub = hub;
    if (!hub)
        return;
    UpdateCodec();
    UpdatePacketsMap();
    SetSendingScheduler(hub->GetSendingScheduler());
}

CMediaStream::~CMediaStream()
{
    // This goes first: it walks the store to give kept packets back to the hub, and takes the
    // request task off the scheduler. After it both objects can be deleted.
    ReleaseResources();
    delete m_psrpmStore;
    delete m_pstmRequestTask;
}

// ---- Set-up ----

void CMediaStream::SetLogger(IXMLLogger* logger)
{
    // The new reference is taken before the old one is dropped, so setting the same logger again
    // cannot destroy it in between.
    if (logger)
        logger->AddRef();
    IXMLLogger* old;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        old = m_pxlLogger;
        m_pxlLogger = logger;
        // The store has its own plain pointer to the logger. It changes under the same lock, or it
        // would still point at the logger released below.
        if (m_psrpmStore)
            m_psrpmStore->m_pxlLogger = logger;
    }
    if (old)
        old->Release();
}

void CMediaStream::SetSendingScheduler(IScheduler* scheduler)
{
    if (scheduler)
        scheduler->AddRef();
    IScheduler* old;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        old = m_pisSendingScheduler;
        m_pisSendingScheduler = scheduler;
    }
    if (old)
    {
        // Requests still waiting on the old scheduler are withdrawn before its reference is
        // dropped, and outside the mutex, because an aborted request releases its own references.
        old->RemoveTask(m_pstmRequestTask, nullptr);
        old->Release();
    }
}

EMediaCodec CMediaStream::UpdateCodec()
{
    // Without a hub the codec is undefined, and ExtractStreamHeader then finds no header.
    m_emcCodec = m_pmsmHub ? static_cast<EMediaCodec>(m_pmsmHub->GetCodec(m_ssSource)) : EMC_UNDEFINED;
    return m_emcCodec;
}

void CMediaStream::UpdatePacketsMap()
{
    int rate = m_pmsmHub ? m_pmsmHub->EstimatePacketRate(m_ssSource) : 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    UpdatePacketsMap_Unprotected(rate);
}

// Fits the store to the packet rate; the caller holds the stream mutex. The capacity is three
// times the rate, held between 32 and 500: rate 5 gives 32, 50 gives 150, 200 gives 500. A rate of
// zero or less asks for no store. The store may be replaced or deleted here, so references to it
// or its index must be taken again afterwards.
void CMediaStream::UpdatePacketsMap_Unprotected(int rate)
{
    unsigned int wanted = 0;
    if (rate > 0)
    {
        // The product is formed in 64 bits, so a large rate cannot overflow before it is limited.
        unsigned long long three = 3ULL * static_cast<unsigned long long>(rate);
        wanted = static_cast<unsigned int>(three < MIN_STORE_CAPACITY   ? MIN_STORE_CAPACITY
                                           : three > MAX_STORE_CAPACITY ? MAX_STORE_CAPACITY
                                                                        : three);
    }
    unsigned int current = m_psrpmStore ? m_psrpmStore->GetCapacity() : 0;
    // Replacing the store loses its packets, so moderate changes are ignored. With a capacity of
    // 100, a wanted 150 changes nothing, while 201 or 49 replaces the store. With no store the
    // current capacity is 0, and a positive wish creates one.
    if (!(wanted > 2 * current || wanted < current / 2))
        return;
    // The index is the record of which packets to give back to the hub, so they are freed before
    // it is deleted.
    ReleaseAllPackets();
    delete m_psrpmStore;
    m_psrpmStore = wanted > 0 ? new CStreamReservedPacketsMap(wanted, m_pxlLogger) : nullptr;
}

unsigned int CMediaStream::GetStoreCapacity()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_psrpmStore ? m_psrpmStore->GetCapacity() : 0;
}

int CMediaStream::GetNumPacketsInMap()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_psrpmStore ? static_cast<int>(m_psrpmStore->GetCount()) : 0;
}

void CMediaStream::AddPacketToMap(unsigned int serial)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_psrpmStore)
        m_psrpmStore = new CStreamReservedPacketsMap(MIN_STORE_CAPACITY, m_pxlLogger);
    // The serial gets a default entry, with no packet handed over. A full store ignores it, and
    // emplace leaves an entry that is already there unchanged.
    if (m_psrpmStore->GetCount() < m_psrpmStore->GetCapacity())
        m_psrpmStore->Index().emplace(serial, CStreamReservedPacketsMap::SEntry());
}

bool CMediaStream::IsPacketInMap(unsigned int serial)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_psrpmStore && m_psrpmStore->Index().count(serial) > 0;
}

// ---- Packets ----

void CMediaStream::ReleaseAllPackets()
{
    // The caller holds the stream mutex. Without a hub the entries are erased and nothing is given
    // back, so ReleaseResources calls this before it clears m_pmsmHub.
    if (!m_psrpmStore)
        return;
    CStreamReservedPacketsMap::TIndex& index = m_psrpmStore->Index();
    for (CStreamReservedPacketsMap::TIndex::iterator entry = index.begin(); entry != index.end();)
    {
        if (entry->second.m_bMedia && m_pmsmHub)
            m_pmsmHub->FreeDeviceMediaPacketFromReservedMap(entry->second.m_mpMedia);
        entry = index.erase(entry);
    }
}

// Hands out the packet with serial last and those that follow it without a gap, and leaves last at
// the end of the run. With 5, 6, 7 and 9 stored and last at 5, it sends 5 to 7 and sets last to 7.
// Callers pass m_uiLastDistributedSerial itself, so the stream's position moves along. The stream
// mutex is held by the caller.
void CMediaStream::DistributePacketsSequence(unsigned int& last, CStreamTargetsVector& targets)
{
    if (!m_psrpmStore || !m_pmsmHub)
        return;
    CStreamReservedPacketsMap::TIndex& index = m_psrpmStore->Index();
    CStreamReservedPacketsMap::TIndex::iterator entry = index.find(last);
    // The run has to begin at a stored packet; callers set the position to such a serial first,
    // otherwise nothing is sent.
    if (entry == index.end())
        return;
    for (;;)
    {
        // An entry without media sends nothing but does not break the run.
        if (entry->second.m_bMedia)
        {
            MarkBroadcastHeaders(entry->second.m_mpMedia, entry->second.m_pPacket);
            m_pmsmHub->DistributeSequentiallyRequestedDeviceMedia(this, entry->second.m_mpMedia, targets);
        }
        CStreamReservedPacketsMap::TIndex::iterator next = std::next(entry);
        if (next == index.end() || next->first != last + 1)
            return;
        last = next->first;
        entry = next;
    }
}

// Used at a restart: sends what is still waiting in serial order and steps over gaps. It does not
// move m_uiLastDistributedSerial, because Update resets the distribution straight afterwards.
void CMediaStream::DistributeAllSequentialPacketsFrom(CStreamTargetsVector& targets)
{
    if (!m_psrpmStore || !m_pmsmHub)
        return;
    CStreamReservedPacketsMap::TIndex& index = m_psrpmStore->Index();
    // upper_bound starts strictly after the last distributed serial, so nothing goes out twice.
    // Before distribution has started, the whole store is still waiting.
    CStreamReservedPacketsMap::TIndex::iterator entry =
        m_bDistributionStarted ? index.upper_bound(m_uiLastDistributedSerial) : index.begin();
    for (; entry != index.end(); ++entry)
        if (entry->second.m_bMedia)
        {
            MarkBroadcastHeaders(entry->second.m_mpMedia, entry->second.m_pPacket);
            m_pmsmHub->DistributeSequentiallyRequestedDeviceMedia(this, entry->second.m_mpMedia, targets);
        }
}

void CMediaStream::MarkBroadcastHeaders(SMediaPacket& media, SBinaryPacketFields* packet)
{
    // A packet kept out of order reaches the encoder when its turn comes; the receivers get
    // the stored record, which must say what the packet carries.
    ExtractStreamHeader(media, EMSD_BROADCAST, packet);
    // The header extraction above sets the flag on the packet and not on the record, so the copy
    // has to come after it. Without a packet the record's flags stay as they were.
    if (packet && (packet->m_uiFlags & FLAG_PARAMETER_SETS))
        media.m_uiFlags |= FLAG_PARAMETER_SETS;
}

// Must be called before the distribution position moves, so that the record shows the last
// distributed serial beside the one skipped to.
void CMediaStream::LogSkipping(unsigned int current, bool longDelay, bool longQueue, bool manyPackets)
{
    if (!LoggerTakes(m_pxlLogger, IBaseLogger::SEV_STATUS))
        return;
    CXMLLogMessage record(L"Skipping media stream packets");
    record.AddParameter(L"Last", m_uiLastDistributedSerial);
    record.AddParameter(L"Current", current);
    record.AddParameter(L"Long-delay", longDelay);
    record.AddParameter(L"Long-queue", longQueue);
    record.AddParameter(L"Many-Packets", manyPackets);
    record.AddParameter(L"Max-Packets", m_psrpmStore ? m_psrpmStore->GetCapacity() : 0u);
    record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
}

// Takes in one packet and returns true when the hub keeps it in its reserved map. A null context
// means that it did not come through a connection, and then this method does not distribute it. If
// current is given, the targets are appended to it on every way out. The order of the steps
// matters: restart, too-late check, sequence decision, trimming, storing, distribution, request
// for missing packets.
bool CMediaStream::Update(const SMediaPacket& media, SBinaryPacketFields* packet, CMessagingConnnectionContext* context,
                          CStreamTargetsVector* current)
{
    CFunctionSwitch fs("MS::U");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CStreamTargetsVector targets;
    bool haveTargets = false;
    // The targets are copied on first use and shared by all the distributions of this call, which
    // stay under the lock except for the direct one.
    auto snapshot = [&]() -> CStreamTargetsVector& {
        if (!haveTargets)
        {
            GetStreamTargets_Unprotected(targets);
            haveTargets = true;
        }
        return targets;
    };
    // The caller's copy of the targets, taken while the lock is still held.
    auto handOut = [&]() {
        if (current)
            GetStreamTargets_Unprotected(*current);
    };
    // The record the receivers get: it carries the parameter-sets flag the encoder found.
    SMediaPacket marked = media;
    auto mark = [&]() { MarkBroadcastHeaders(marked, packet); };
    auto distributeDirectly = [&]() {
        handOut();
        if (context && m_pmsmHub)
        {
            // Without a store every packet of a connection is in sequence.
            mark();
            snapshot();
            // The member may be cleared once the lock is gone, so the hub pointer is read before
            // unlocking.
            IMediaStreamManagement* hub = m_pmsmHub;
            lock.Unlock();
            hub->DistributeSequentiallyRequestedDeviceMedia(this, marked, targets);
        }
        return false;
    };
    if (!m_psrpmStore)
        return distributeDirectly();

    const unsigned int s = media.m_uiPacketIndex;
    const unsigned long long t = media.m_ullTimestamp;
    // Remembered before the fields are overwritten below; the restart test and the sequence
    // decision need the state from before this packet.
    const bool wasReceived = m_bAnyPacketReceived;
    // A lower serial with a later timestamp means that the source began numbering again. After
    // serial 900 at time 5000, serial 3 at 5040 is a restart, while 898 at 4960 is just late.
    const bool restart = wasReceived && s < m_uiLastReceivedSerial && t > m_ullLastReceivedTimestamp;
    if (wasReceived && s != m_uiLastReceivedSerial + 1)
        m_bParameterSetsSeen = false;
    // These describe the packet that arrived last, not the highest serial: a late packet sets both
    // back.
    m_uiLastReceivedSerial = s;
    m_ullLastReceivedTimestamp = t;
    m_bLatestThroughConnection = context != nullptr;
    m_bAnyPacketReceived = true;
    if (media.m_uiFlags & FLAG_FRAME_START)
        ++m_uiCurrentPeriodFrames;

    if (restart)
    {
        // Packets of the old numbering that still wait behind a gap go out now, since they are
        // about to be released and the new serials will not fill that gap.
        if (context)
            DistributeAllSequentialPacketsFrom(snapshot());
        ReleaseAllPackets();
        // The old position means nothing in the new numbering. Distribution starts again at serial
        // 0, or at a waiting packet when its gap is given up.
        m_bDistributionStarted = false;
        // May replace or remove the store, hence the null test below and the references taken only
        // after this block.
        UpdatePacketsMap_Unprotected(m_pmsmHub ? m_pmsmHub->EstimatePacketRate(m_ssSource) : 0);
        if (!m_psrpmStore)
            return distributeDirectly();
    }
    CStreamReservedPacketsMap& store = *m_psrpmStore;
    CStreamReservedPacketsMap::TIndex& index = store.Index();
    const unsigned int cap = store.GetCapacity();

    if (!restart && !index.empty())
    {
        unsigned int newest = index.rbegin()->first;
        // Until the newest serial reaches the capacity nothing counts as late. With capacity 100
        // and newest 500, serial 400 is 100 behind and dropped, 450 is stored but counted as late,
        // and 451 is stored without being counted.
        if (newest >= cap && newest > s)
        {
            unsigned int behind = newest - s;
            if (behind >= cap)
            {
                ++store.m_uiDroppedLate;
                handOut();
                return false;
            }
            if (behind >= cap / 2)
                ++store.m_uiLate;
        }
    }

    bool inSequence;
    // The first packet ever received starts the distribution at whatever serial it has.
    if (!wasReceived)
    {
        m_bDistributionStarted = true;
        m_uiLastDistributedSerial = s;
        inSequence = true;
    }
    else if (m_bDistributionStarted)
    {
        // Just the direct successor is in sequence; duplicates, late packets and packets beyond a
        // gap are not. The position moves to s here, before the packet is stored, and the
        // distribution further down starts from it.
        inSequence = s == m_uiLastDistributedSerial + 1;
        if (inSequence)
            m_uiLastDistributedSerial = s;
    }
    else if (s == 0)
    {
        m_bDistributionStarted = true;
        m_uiLastDistributedSerial = 0;
        inSequence = true;
    }
    else
        inSequence = false;

    // Trimming from the oldest end; a gap in front of the oldest waiting packet is given up.
    while (!index.empty())
    {
        CStreamReservedPacketsMap::TIndex::iterator oldest = index.begin();
        unsigned int k = oldest->first;
        const CStreamReservedPacketsMap::SEntry& entry = oldest->second;
        // Adding the delay to the older time, instead of subtracting it from t, avoids unsigned
        // wrap-around when the stored packet has the later timestamp.
        bool longDelay = entry.m_mpMedia.m_ullTimestamp + m_ullMaxDelay < t;
        // Keeps the span of serials within the capacity: with capacity 100 and s at 250, serials
        // up to 150 go and 151 to 250 may stay.
        bool longQueue = k + cap <= s;
        // Reached already at full size, because the new packet still needs a place.
        bool manyPackets = index.size() >= cap;
        if (!longDelay && !longQueue && !manyPackets)
            break;
        // The oldest packet was not distributed yet, so dropping it now would lose it for the
        // receivers. Distribution jumps to it instead, giving up the serials in front.
        if (entry.m_bMedia && m_bLatestThroughConnection && (!m_bDistributionStarted || k > m_uiLastDistributedSerial))
        {
            LogSkipping(k, longDelay, longQueue, manyPackets);
            // The first argument is the distance from the last distributed serial: last 10 and
            // oldest 14 give 4, with 11 to 13 missing. It is 0 when distribution has not started.
            if (m_pmsmHub)
                m_pmsmHub->HandleMediaPackesLoss(
                    m_bDistributionStarted ? static_cast<int>(k - m_uiLastDistributedSerial) : 0, longDelay, longQueue,
                    manyPackets);
            m_bDistributionStarted = true;
            // The position is set to k while k is still in the store, since the run starts from a
            // stored entry.
            m_uiLastDistributedSerial = k;
            DistributePacketsSequence(m_uiLastDistributedSerial, snapshot());
            // The run may have ended just before the new packet. With last 10, stored 14 and 15,
            // and 16 arriving, giving up 11 to 13 sends 14 and 15, and 16 is now in sequence.
            if (!inSequence && s == m_uiLastDistributedSerial + 1)
            {
                m_uiLastDistributedSerial = s;
                inSequence = true;
            }
        }
        // Freed only after the distribution above, which still uses the packet. The reference
        // entry ends with the erase.
        if (entry.m_bMedia && m_pmsmHub)
            m_pmsmHub->FreeDeviceMediaPacketFromReservedMap(entry.m_mpMedia);
        index.erase(oldest);
    }

    CStreamReservedPacketsMap::TIndex::iterator present = index.find(s);
    // A second packet with the same serial takes the place of the first, which goes back to the
    // hub before its entry disappears.
    if (present != index.end())
    {
        if (LoggerTakes(m_pxlLogger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Overwrite existing packet");
            record.AddParameter(L"index", s);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (present->second.m_bMedia && m_pmsmHub)
            m_pmsmHub->FreeDeviceMediaPacketFromReservedMap(present->second.m_mpMedia);
        index.erase(present);
    }

    bool keep = false;
    SBinaryPacketFields* evicted = nullptr;
    CStreamReservedPacketsMap::TIndex::iterator stored = index.end();
    // The headers first: the stored record is what the ordered receivers get.
    if (inSequence)
        mark();
    if (packet)
    {
        stored = store.Insert(s, packet, marked, true);
        // The hub may refuse the packet, or give up another one to make room, which comes back in
        // evicted and is completed after the lock is released.
        keep = m_pmsmHub && m_pmsmHub->StoreDeviceMediaPacketInReservedMap(packet, &evicted);
    }

    // The new packet closes the gap in front of those waiting: with last at 10 and 12 and 13
    // stored, the arrival of 11 sends 11, 12 and 13 and leaves the position at 13. If nothing was
    // stored, the record goes out alone.
    if (inSequence && m_bLatestThroughConnection)
    {
        if (stored != index.end())
            DistributePacketsSequence(m_uiLastDistributedSerial, snapshot());
        else if (m_pmsmHub)
            m_pmsmHub->DistributeSequentiallyRequestedDeviceMedia(this, marked, snapshot());
    }

    if (!inSequence && context && stored != index.end() && keep)
    {
        // Missing packets are requested over UDP without a packet stream, or when the device has
        // more than one connection; in other cases the gap is left to fill or to be trimmed.
        bool lossy = (context->GetTransportProtocol() == ETLP_UDP && !context->HasPacketStream()) ||
                     (m_pmsmHub && m_pmsmHub->GetNumDeviceConnections(m_ssSource.m_iDeviceID) > 1);
        if (lossy)
        {
            // The range begins after the nearest stored predecessor: with 10 stored and 14
            // arriving, first is 11. With no predecessor it begins at the oldest serial the
            // capacity allows, so 151 for s 250 and capacity 100, or at 0 early in the numbering.
            // When first equals s there is no gap.
            unsigned int first = stored == index.begin() ? (s > cap ? s + 1 - cap : 0) : std::prev(stored)->first + 1;
            if (first < s && m_pisSendingScheduler)
            {
                // The waiting request holds the connection and this stream alive. The run or abort
                // callback releases both; if scheduling fails neither will run, so they are
                // released here.
                context->AddRef();
                AddRef();
                if (!m_pisSendingScheduler->Schedule(MISSING_PACKETS_REQUEST_DELAY, "request missing packets",
                                                     m_pstmRequestTask, nullptr, nullptr, context,
                                                     static_cast<int>(first)))
                {
                    context->Release();
                    Release();
                }
            }
        }
    }

    // A packet the hub did not keep goes back to the pool after its sends: the store must not
    // index it past this call.
    if (packet && !keep && stored != index.end())
        index.erase(stored);

    // The given-up packet is finished without the stream mutex: it goes through the
    // streaming map to the stream that kept it, which may be this one.
    IMediaStreamManagement* hub = m_pmsmHub;
    handOut();
    lock.Unlock();
    if (evicted && hub)
        hub->CompleteReservedPacketEviction(evicted);
    return keep;
}

void CMediaStream::UpdateLocal(const SMediaPacket& media)
{
    // Under the mutex: the targets and the Recording header change on other threads.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Without local targets nobody uses the Recording header, and RemoveTarget has cleared it, so
    // the packet is not examined.
    if (!m_setLocalTargets.empty())
        ExtractStreamHeader(media, EMSD_RECORDING, nullptr);
}

void CMediaStream::RemovePacketFromMap(unsigned int serial)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_psrpmStore)
        return;
    CStreamReservedPacketsMap::TIndex& index = m_psrpmStore->Index();
    if (index.find(serial) == index.end())
        return;
    // A packet that still waits is distributed before it leaves the store, together with the run
    // that follows it; any gap in front is given up. The position must be set first because the
    // run starts there.
    if (m_bLatestThroughConnection && (!m_bDistributionStarted || m_uiLastDistributedSerial < serial))
    {
        m_bDistributionStarted = true;
        m_uiLastDistributedSerial = serial;
        CStreamTargetsVector targets;
        GetStreamTargets_Unprotected(targets);
        DistributePacketsSequence(m_uiLastDistributedSerial, targets);
    }
    // Erased by serial after the distribution. The packet itself is not given back to the hub
    // here.
    index.erase(serial);
}

// Resends stored packets of the range first to first + count - 1 on the given connection and
// returns how many went out. Serials that are absent are passed over.
int CMediaStream::SendStoredPackets(unsigned int first, unsigned int count, CMessagingConnnectionContext* context)
{
    CFunctionSwitch fs("MS::SSP");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_psrpmStore || !context || !m_pmsmHub || count == 0)
        return 0;
    if (!context->IsAvailableForDeviceDatagrams())
    {
        if (LoggerTakes(m_pxlLogger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"No priority available to resend datagrams");
            record.AddParameter(L"First", first);
            record.AddParameter(L"NumPackets", count);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return 0;
    }
    if (count > MAX_RESENT_PER_REQUEST)
    {
        // An oversized request keeps its newest part. With a limit of L, first 100 and count L +
        // 20 become first 120 and count L.
        first = first + count - MAX_RESENT_PER_REQUEST;
        count = MAX_RESENT_PER_REQUEST;
    }
    // A range that runs past the largest serial ends there.
    unsigned int last = first + count - 1 < first ? 0xFFFFFFFFu : first + count - 1;
    unsigned int sent = 0;
    CStreamReservedPacketsMap& store = *m_psrpmStore;
    CStreamReservedPacketsMap::TIndex& index = store.Index();
    CStreamReservedPacketsMap::TIndex::iterator entry = index.lower_bound(first);
    bool walked = false;
    unsigned int lastWalked = 0;
    for (; entry != index.end() && entry->first <= last; ++entry)
    {
        walked = true;
        lastWalked = entry->first;
        const CStreamReservedPacketsMap::SEntry& kept = entry->second;
        // The hub resends only the very packet its reserved map keeps for this record.
        if (kept.m_bMedia && m_pmsmHub->ResendKeptMediaPacket(kept.m_mpMedia, context))
        {
            ++store.m_uiResent;
            // Latency is measured on the first packet resent, which has the lowest serial of those
            // sent in this request.
            if (sent == 0)
                store.CompareResendLatency(kept);
            // A request served in full leaves here, before it could be counted as unserved.
            if (++sent == count)
                return static_cast<int>(sent);
        }
        else if (LoggerTakes(m_pxlLogger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Binary packet not ready to resend");
            record.AddParameter(L"Index", entry->first);
            record.AddParameter(L"Status", kept.m_pPacket ? static_cast<int>(kept.m_pPacket->m_bpsStatus.load()) : -1);
            record.AddParameter(L"Sent", sent);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
    }
    if (sent < count)
    {
        // Counts the request once, however many of its packets were missing.
        ++store.m_uiUnserved;
        // If an entry is left, the store continues past the range and the hole lies inside it;
        // otherwise the store ended first.
        if (entry != index.end())
        {
            if (LoggerTakes(m_pxlLogger, IBaseLogger::SEV_STATUS))
            {
                CXMLLogMessage record(L"Exceeded last packet to resend");
                record.AddParameter(L"First", first);
                record.AddParameter(L"Requested", count);
                record.AddParameter(L"Current", entry->first);
                record.AddParameter(L"Sent", sent);
                record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
            }
        }
        else if (LoggerTakes(m_pxlLogger, IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"Requested packet not kept");
            // Names the serial after the last stored one in the range, or the start of the range
            // if none of it was stored.
            record.AddParameter(L"Index", walked ? lastWalked + 1 : first);
            record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
        }
    }
    return static_cast<int>(sent);
}

// Runs after the delay and asks the connection for what is still missing from first on. The gap is
// measured again, because packets may have arrived or been trimmed since Update scheduled this.
// Both references taken there are released on every path.
void CMediaStream::TimeToRequestMissingPackets(IScheduler*, void* context, int id, bool& reschedule)
{
    CFunctionSwitch fs("MS::TTRMP");
    reschedule = false;
    CMessagingConnnectionContext* connection = static_cast<CMessagingConnnectionContext*>(context);
    // Undoes the cast made for Schedule, so serials above the int range survive the trip.
    const unsigned int first = static_cast<unsigned int>(id);
    if (connection && connection->IsActive())
    {
        // Taken before the stream mutex: the hub may take a kept packet of another stream for
        // it, which goes through the streaming map.
        IMediaStreamManagement* hub;
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            hub = m_pmsmHub;
        }
        SBinaryPacketFields* report = hub ? hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS) : nullptr;
        bool sent = false;
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            // If first lies before the oldest stored packet, the start of the gap has been trimmed
            // away and nothing is requested.
            if (m_psrpmStore && !m_psrpmStore->IsEmpty() && first >= m_psrpmStore->Index().begin()->first)
            {
                CStreamReservedPacketsMap::TIndex::iterator next = m_psrpmStore->Index().lower_bound(first);
                // The entry found is the first stored serial not below first. With first 11 and 14
                // stored, 11 to 13 are requested; if 12 has come meanwhile, just 11; if 11 itself
                // has come, nothing.
                if (next != m_psrpmStore->Index().end() && first < next->first)
                {
                    unsigned int missing = next->first - first;
                    if (missing > MAX_RESENT_PER_REQUEST && LoggerTakes(m_pxlLogger, IBaseLogger::SEV_STATUS))
                    {
                        CXMLLogMessage record(L"Missing many packets");
                        record.AddParameter(L"Count", missing);
                        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
                    }
                    SMissingPacketsReport message;
                    message.m_uiDeviceID = static_cast<unsigned int>(m_ssSource.m_iDeviceID);
                    message.m_uiChannelType = static_cast<unsigned int>(m_ssSource.m_esctChannelType);
                    message.m_uiChannelIndex = static_cast<unsigned int>(m_ssSource.m_iChannelIndex);
                    message.m_uiFirstMissingIndex = first;
                    message.m_uiMissingCount = missing;
                    if (report && report->AllocateMissingPacketsMessage(message))
                    {
                        // The state is complete before the report is handed to the connection,
                        // which happens after the mutex is released.
                        report->m_bpsStatus = BPS_SEND_ONCE;
                        report->m_iPendingTransports = 1;
                        sent = true;
                    }
                }
            }
        }
        // A report that was allocated but not filled, because the gap closed or the message
        // failed, is returned instead of sent.
        if (sent)
            connection->SendPacketWithHandler(report, report, false);
        else if (report)
            report->ReturnPacket();
    }
    if (connection)
        connection->Release();
    // Comes last, because it may drop the last reference; no member may be used after it.
    Release();
}

void CMediaStream::AbortMissingPacketsRequest(IScheduler*, void* context, int)
{
    // The request will not run, so the two references that Update took for it are released here
    // instead.
    if (context)
        static_cast<CMessagingConnnectionContext*>(context)->Release();
    Release();
}

// Reads the resend counters; without a store the output arguments stay untouched. With adapt it
// also starts a new counting period and adjusts the resend window from the one just ended.
void CMediaStream::GetResendingStats(unsigned int& received, unsigned int& resent, unsigned int& unserved, bool adapt)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_psrpmStore)
        return;
    CStreamReservedPacketsMap& store = *m_psrpmStore;
    received = store.m_uiReceived;
    resent = store.m_uiResent;
    unserved = store.m_uiUnserved;
    if (!adapt)
        return;
    // Copied before the reset, because the decisions below need the values of the period that
    // ended.
    unsigned int maxLatency = store.m_uiMaxResendLatency;
    unsigned int late = store.m_uiLate;
    unsigned int droppedLate = store.m_uiDroppedLate;
    store.ResetCounters();
    // Grows by a fifth, up to m_ullMaxDelay, when too many requests were unserved or a packet came
    // too late to be stored. With 40 resent the threshold is 11, so 12 unserved requests enlarge
    // the window.
    if (m_ullResendWindow < m_ullMaxDelay && (unserved > resent / 4 + 1 || droppedLate > 0))
    {
        m_ullResendWindow = static_cast<unsigned long long>(static_cast<double>(m_ullResendWindow) * 1.2);
        if (m_ullResendWindow > m_ullMaxDelay)
            m_ullResendWindow = m_ullMaxDelay;
    }
    else if (m_ullResendWindow > MIN_RESEND_WINDOW && unserved == 0 && maxLatency != 0 && late == 0 &&
             droppedLate == 0)
    {
        unsigned long long smaller = static_cast<unsigned long long>(static_cast<double>(m_ullResendWindow) * 0.9);
        // The smaller window must still exceed the longest latency seen. From 2000000 it goes to
        // 1800000 if that latency was 1500000, but stays as it is at 1900000. From 1050000 the
        // result 945000 is raised to 1000000.
        if (smaller > maxLatency)
            m_ullResendWindow = smaller < MIN_RESEND_WINDOW ? MIN_RESEND_WINDOW : smaller;
    }
}

bool CMediaStream::StitchMediaPacket(const SMediaPacket& media, CMemBlockPtr& frame)
{
    // The packet is added to the stitcher first. The result is false until a complete packet is
    // available, and only then is it copied to the block.
    m_mpsStitcher.HandleMediaPacket(media);
    void* data = nullptr;
    unsigned int length = 0;
    if (!m_mpsStitcher.HasCompletePacket(&data, length) || !data || length == 0)
        return false;
    return frame.AssignData(data, length);
}

bool CMediaStream::GetByteFromCompletePacketOffset(int offset, unsigned char& byte)
{
    void* data = nullptr;
    unsigned int length = 0;
    // Fails for an offset outside the data, or while the stitcher has no complete packet. The
    // negative test comes before the cast, which would turn such an offset into a large number.
    if (offset < 0 || !m_mpsStitcher.HasCompletePacket(&data, length) || !data ||
        static_cast<unsigned int>(offset) >= length)
        return false;
    byte = static_cast<unsigned char*>(data)[offset];
    return true;
}

void CMediaStream::GetLateCounts(unsigned int& late, unsigned int& droppedLate)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    late = m_psrpmStore ? m_psrpmStore->m_uiLate : 0;
    droppedLate = m_psrpmStore ? m_psrpmStore->m_uiDroppedLate : 0;
}

void CMediaStream::HandlePeriodComplete()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Update raises the running count on packets that start a frame; here it becomes the finished
    // period's value and starts again from zero.
    m_uiLastPeriodFrames = m_uiCurrentPeriodFrames;
    m_uiCurrentPeriodFrames = 0;
}

bool CMediaStream::GetLastSerialIndex(unsigned int& serial)
{
    // Belongs to the packet that arrived last, which need not be the highest serial, and has
    // meaning only when the result is true.
    serial = m_uiLastReceivedSerial;
    return m_bAnyPacketReceived;
}

unsigned int CMediaStream::GetLastDistributedSerial(bool& started)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    started = m_bDistributionStarted;
    return m_uiLastDistributedSerial;
}

bool CMediaStream::GetLastCompletePacketTimestamp(unsigned long long& timestamp)
{
    // The value has meaning only when the result is true, that is once
    // SetLastCompletePacketTimestamp has been called.
    timestamp = m_ullLastCompleteTimestamp;
    return m_bLastCompleteTimestampValid;
}

void CMediaStream::SetLastCompletePacketTimestamp(unsigned long long timestamp)
{
    m_ullLastCompleteTimestamp = timestamp;
    m_bLastCompleteTimestampValid = true;
}

// ---- Targets ----

bool CMediaStream::AddTarget(const SStreamTarget& target, bool& first, CGuestMonitorChannel* guest)
{
    // A list replaced here lets its channels go after the lock.
    CGuestTargetChannels::TShared replaced;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (target.m_iKind == SStreamTarget::KIND_LOCAL)
    {
        // Read before the insert, so it tells whether this target is the first of its set. Adding
        // a target that is already there returns false.
        first = m_setLocalTargets.empty();
        return m_setLocalTargets.insert(target).second;
    }
    if (IsRemoteKind(target.m_iKind))
    {
        first = m_setRemoteTargets.empty();
        bool added = m_setRemoteTargets.insert(target).second;
        // A guest that asks again with its channel known gets it in the list.
        const CGuestTargetChannels::SEntry* entry =
            m_pGuestChannels ? m_pGuestChannels->Find(target.m_uiIdentifier) : nullptr;
        // The channel list changes for a new guest, and for a known one whose entry has no channel
        // when it now brings one. A channel already listed is not replaced.
        if (target.m_iKind == SStreamTarget::KIND_GUEST && (added || (guest && entry && !entry->m_pChannel)))
        {
            replaced = m_pGuestChannels;
            m_pGuestChannels = CGuestTargetChannels::With(m_pGuestChannels, target.m_uiIdentifier, guest);
        }
        return added;
    }
    first = false;
    return false;
}

bool CMediaStream::AddTarget(const SStreamTarget& target)
{
    bool first = false;
    return AddTarget(target, first);
}

// The flag emptied describes the set after the call, so it can be true even when the target was
// not found and the result is false.
bool CMediaStream::RemoveTarget(const SStreamTarget& target, bool& emptied)
{
    // The guest's channel is let go after the lock (unless a distribution still holds it).
    CGuestTargetChannels::TShared replaced;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    bool removed = false;
    if (target.m_iKind == SStreamTarget::KIND_LOCAL)
    {
        removed = m_setLocalTargets.erase(target) > 0;
        emptied = m_setLocalTargets.empty();
        if (emptied)
        {
            // With the last local target gone the Recording header is dropped, so that a later
            // target does not get an outdated one. The headers mutex is taken inside the stream
            // mutex; the opposite order elsewhere could deadlock.
            CMutexProtection headers(m_meHeaders, WAIT_FOREVER);
            m_aevEncoders[EMSD_RECORDING].ClearHeaders();
        }
    }
    else if (IsRemoteKind(target.m_iKind))
    {
        removed = m_setRemoteTargets.erase(target) > 0;
        emptied = m_setRemoteTargets.empty();
        if (removed && target.m_iKind == SStreamTarget::KIND_GUEST)
        {
            replaced = m_pGuestChannels;
            m_pGuestChannels = CGuestTargetChannels::Without(m_pGuestChannels, target.m_uiIdentifier);
        }
        if (emptied)
        {
            CMutexProtection headers(m_meHeaders, WAIT_FOREVER);
            m_aevEncoders[EMSD_BROADCAST].ClearHeaders();
        }
    }
    else
        emptied = true;
    return removed;
}

bool CMediaStream::RemoveTarget(const SStreamTarget& target)
{
    bool emptied = false;
    return RemoveTarget(target, emptied);
}

void CMediaStream::GetStreamTargets(CStreamTargetsVector& targets)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    GetStreamTargets_Unprotected(targets);
}

void CMediaStream::GetStreamTargets_Unprotected(CStreamTargetsVector& targets)
{
    // The caller holds the stream mutex. Targets are appended, local ones first, and the vector is
    // not cleared. The guest channel list is taken under the same lock, so it matches the targets.
    for (const SStreamTarget& target : m_setLocalTargets)
        targets.push_back(target);
    for (const SStreamTarget& target : m_setRemoteTargets)
        targets.push_back(target);
    targets.SetGuestChannels(m_pGuestChannels);
}

void CMediaStream::CountTargets(int& kind0, int& kind1, int& kind2)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    kind0 = static_cast<int>(m_setLocalTargets.size());
    kind1 = kind2 = 0;
    for (const SStreamTarget& target : m_setRemoteTargets)
    {
        // AddTarget admits only monitors and guests to the remote set, so whatever is not a
        // monitor is a guest.
        if (target.m_iKind == SStreamTarget::KIND_MONITOR)
            ++kind1;
        else
            ++kind2;
    }
}

int CMediaStream::GetTargetsCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_setLocalTargets.size() + m_setRemoteTargets.size());
}

bool CMediaStream::IsNotRequired()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_setLocalTargets.empty() && m_setRemoteTargets.empty();
}

int CMediaStream::GetNumEncoderTargets(EMediaStreamDestination destination)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (destination == EMSD_BROADCAST)
        return static_cast<int>(m_setRemoteTargets.size());
    if (destination == EMSD_RECORDING)
        return static_cast<int>(m_setLocalTargets.size());
    return 0;
}

// ---- Life ----

void CMediaStream::ReleaseResources()
{
    IScheduler* scheduler;
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Kept packets go back while the hub pointer is still set. A repeated call finds all the
        // pointers null and does nothing, so the destructor can follow an explicit call.
        if (m_pmsmHub)
        {
            ReleaseAllPackets();
            m_pmsmHub = nullptr;
        }
        scheduler = m_pisSendingScheduler;
        m_pisSendingScheduler = nullptr;
        logger = m_pxlLogger;
        m_pxlLogger = nullptr;
        if (m_psrpmStore)
            m_psrpmStore->m_pxlLogger = nullptr;
    }
    // Outside the mutex: an aborted request releases the references it holds.
    if (scheduler)
    {
        scheduler->RemoveTask(m_pstmRequestTask, nullptr);
        scheduler->Release();
    }
    if (logger)
        logger->Release();
}

// Writes a line such as "Local:3 Remote:M7 Buffer:1000.00ms " followed by the encoder states, and
// returns the length used. A piece that does not fit whole is not counted.
int CMediaStream::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int used = 0;
    if (!m_setLocalTargets.empty())
    {
        if (!AppendPiece(size, used, mu::SNPrintF(buffer + used, size - used, "Local:")))
            return 0;
        const char* separator = "";
        for (const SStreamTarget& target : m_setLocalTargets)
        {
            if (!AppendPiece(size, used,
                             mu::SNPrintF(buffer + used, size - used, "%s%d", separator,
                                          static_cast<int>(target.m_uiIdentifier))))
                return used;
            separator = ",";
        }
        if (!AppendPiece(size, used, mu::SNPrintF(buffer + used, size - used, " ")))
            return used;
    }
    if (!m_setRemoteTargets.empty())
    {
        if (!AppendPiece(size, used, mu::SNPrintF(buffer + used, size - used, "Remote:")))
            return used;
        const char* separator = "";
        for (const SStreamTarget& target : m_setRemoteTargets)
        {
            char letter = target.m_iKind == SStreamTarget::KIND_MONITOR ? 'M'
                          : target.m_iKind == SStreamTarget::KIND_GUEST ? 'G'
                                                                        : '?';
            if (!AppendPiece(size, used,
                             mu::SNPrintF(buffer + used, size - used, "%s%c%d", separator, letter,
                                          static_cast<int>(target.m_uiIdentifier))))
                return used;
            separator = ",";
        }
        if (!AppendPiece(size, used, mu::SNPrintF(buffer + used, size - used, " ")))
            return used;
    }
    AppendPiece(size, used,
                mu::SNPrintF(buffer + used, size - used, "Buffer:%.2fms ",
                             static_cast<double>(m_ullResendWindow) / 1000.0));
    // Taken with the stream mutex held, in the same order as in RemoveTarget. Each encoder gets
    // the room that is left and adds 0 when its text does not fit.
    CMutexProtection headers(m_meHeaders, WAIT_FOREVER);
    for (int destination = 0; destination < NUM_EMSD_MEDIA_STREAM_DESTINATIONS; ++destination)
        used += m_aevEncoders[destination].ReportState(g_MediaStreamDestinationEnums[destination].m_szName,
                                                       buffer + used, size - used);
    return used;
}

// ---- Encoder headers ----

bool CMediaStream::ExtractStreamHeader(const SMediaPacket& media, EMediaStreamDestination destination,
                                       SBinaryPacketFields* packet)
{
    // The destination is used as an array index below, so any other value stops here. Only the
    // headers mutex is taken, which lets callers hold the stream mutex or not.
    if (destination != EMSD_BROADCAST && destination != EMSD_RECORDING)
        return false;
    CMutexProtection headers(m_meHeaders, WAIT_FOREVER);
    if (m_emcCodec == EMC_H264_VIDEO)
        return m_aevEncoders[destination].ExtractH264Header(media, packet);
    if (m_emcCodec == EMC_AAC_AUDIO)
        return m_aevEncoders[destination].ExtractAACHeader(media);
    return false;
}

int CMediaStream::GetMP4StreamHeader(EMediaStreamDestination destination, CMemBlockPtr& header)
{
    if (destination != EMSD_BROADCAST && destination != EMSD_RECORDING)
        return 0;
    // Not the stream mutex: guests and recorders ask while Update hands them a packet, with
    // this stream's or another stream's mutex held.
    CMutexProtection headers(m_meHeaders, WAIT_FOREVER);
    return m_aevEncoders[destination].GetMP4StreamHeader(header);
}

// Gives out a pointer to the encoder's own buffer, which the next header rebuild may overwrite or
// move. The overload above copies the header instead.
int CMediaStream::GetMP4StreamHeader(EMediaStreamDestination destination, void** header)
{
    if (header)
        *header = nullptr;
    if (destination != EMSD_BROADCAST && destination != EMSD_RECORDING)
        return 0;
    CMutexProtection headers(m_meHeaders, WAIT_FOREVER);
    return m_aevEncoders[destination].GetMP4StreamHeader(header);
}

namespace
{
// From its second byte on, the same array is also the 3-byte start code.
const unsigned char START_CODE[4] = {0, 0, 0, 1};

// Keeps the unit in the block; true when it differs from what the block held.
bool KeepParameterSet(CMemBlockPtr& block, const unsigned char* unit, int length)
{
    // Sizes are compared first, so memcmp stays inside the stored block.
    if (block.GetData() && block.GetSize() == static_cast<unsigned int>(length) &&
        std::memcmp(block.GetData(), unit, static_cast<size_t>(length)) == 0)
        return false;
    block.AssignData(unit, static_cast<unsigned int>(length));
    return true;
}
} // namespace

// Looks for SPS and PPS units in a packet that starts a frame and rebuilds the MP4 header when
// they change. True means a new header was built; repeated identical sets give false. The sets may
// come in different packets, since each is kept until it is replaced or cleared.
bool CMediaStream::SEncoderVars::ExtractH264Header(const SMediaPacket& packet, SBinaryPacketFields* binary)
{
    if (!(packet.m_uiFlags & FLAG_FRAME_START) || !packet.m_pPayload || packet.m_iPayloadLength <= 0)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(packet.m_pPayload);
    int left = packet.m_iPayloadLength;
    // A leading start code of either length is skipped; a payload without one is read as beginning
    // directly with a unit.
    if (left > 4 && std::memcmp(bytes, START_CODE, 4) == 0)
    {
        bytes += 4;
        left -= 4;
    }
    else if (left > 3 && std::memcmp(bytes, START_CODE + 1, 3) == 0)
    {
        bytes += 3;
        left -= 3;
    }
    bool spsChanged = false;
    bool ppsChanged = false;
    while (left > 0)
    {
        // Units end at a 3-byte start code; the zero before one is a 4-byte code's (a unit
        // never ends in a zero byte).
        int next = mu::FindTokenInBuffer(bytes, left, START_CODE + 1, 3);
        // For 67 42 00 1F 00 00 00 01 68 the 3-byte code is found at 5. The zero at 4 belongs to
        // the 4-byte code, so the unit is 4 bytes long, and the next one starts at 5 + 3 = 8.
        int length = next > 0 ? next : left;
        while (next > 0 && length > 1 && bytes[length - 1] == 0)
            --length;
        // The low five bits of the first byte are the unit type: 0x67 gives 7, an SPS, and 0x68
        // gives 8, a PPS.
        int type = bytes[0] & 0x1F;
        if (type == 7)
        {
            spsChanged = KeepParameterSet(m_mbpSPS, bytes, length);
            // A PPS refers to its SPS, so the old one is not combined with a changed SPS. The
            // header is not ready until a PPS follows.
            if (spsChanged)
                m_mbpPPS.Clear();
            if (binary)
                binary->m_uiFlags |= FLAG_PARAMETER_SETS;
        }
        else if (type == 8)
        {
            ppsChanged = KeepParameterSet(m_mbpPPS, bytes, length);
            if (binary)
                binary->m_uiFlags |= FLAG_PARAMETER_SETS;
        }
        if (next <= 0)
            break;
        bytes += next + 3;
        left -= next + 3;
    }
    if (m_mbpSPS.GetSize() == 0 || m_mbpPPS.GetSize() == 0)
    {
        m_bReady = false;
        return false;
    }
    if (spsChanged || ppsChanged || !m_pHeader)
    {
        // Sets the record cannot carry (an SPS without its profile and level bytes, a set
        // longer than its 16-bit length) leave the header not ready.
        m_bReady = SetMP4VideoStreamHeader();
        return m_bReady;
    }
    m_bReady = true;
    return false;
}

bool CMediaStream::SEncoderVars::SetMP4VideoStreamHeader()
{
    std::vector<unsigned char> record = mu::MakeAVCDecoderConfigurationRecord(
        m_mbpSPS.GetData(), m_mbpSPS.GetSize(), m_mbpPPS.GetData(), m_mbpPPS.GetSize());
    if (record.empty())
        return false;
    unsigned int total = static_cast<unsigned int>(record.size());
    // The block may move when it grows, so m_pHeader is set again after each rebuild. Pointer and
    // size change only once the record has been copied.
    unsigned char* header = m_mbpHeader.ResizeIfNeeded(total);
    if (!header)
        return false;
    std::memcpy(header, record.data(), total);
    m_pHeader = header;
    m_uiMP4HeaderSize = total;
    return true;
}

// Turns the fixed part of an ADTS header into the 2-byte AudioSpecificConfig that MP4 uses.
bool CMediaStream::SEncoderVars::ExtractAACHeader(const SMediaPacket& packet)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(packet.m_pPayload);
    // An ADTS frame starts with twelve one bits, and the fields read below need four bytes.
    if (!bytes || packet.m_iPayloadLength < 4 || bytes[0] != 0xFF || (bytes[1] & 0xF0) != 0xF0)
        return false;
    // Once ready, the header is rebuilt only by a packet with serial 0, where the numbering
    // begins.
    if (packet.m_uiPacketIndex != 0 && m_bReady)
        return false;
    // ADTS stores the object type less one. Bytes 0x50 and 0x80 give object type 2, frequency
    // index 4 and 2 channels.
    unsigned int objectType = (bytes[2] >> 6) + 1;
    unsigned int frequency = (bytes[2] >> 2) & 0x0F;
    unsigned int channels = ((bytes[2] & 1) << 2) | (bytes[3] >> 6);
    unsigned char* header = m_mbpHeader.ResizeIfNeeded(2);
    if (!header)
        return false;
    // Packs five bits of object type, four of frequency index and four of channel count. The index
    // is split across the two bytes: 2, 4 and 2 become 0x12 0x10.
    header[0] = static_cast<unsigned char>((objectType << 3) | (frequency >> 1));
    header[1] = static_cast<unsigned char>(((frequency & 1) << 7) | (channels << 3));
    m_pHeader = header;
    m_uiMP4HeaderSize = 2;
    m_bReady = true;
    return true;
}

int CMediaStream::SEncoderVars::GetMP4StreamHeader(CMemBlockPtr& header)
{
    if (!m_bReady || !m_pHeader || m_uiMP4HeaderSize == 0)
        return 0;
    // The caller gets its own copy, which stays valid when the encoder rebuilds its header. A
    // result of 0 means not ready or no memory.
    unsigned char* copy = header.ResizeIfNeeded(m_uiMP4HeaderSize);
    if (!copy)
        return 0;
    std::memcpy(copy, m_pHeader, m_uiMP4HeaderSize);
    return static_cast<int>(m_uiMP4HeaderSize);
}

int CMediaStream::SEncoderVars::GetMP4StreamHeader(void** header)
{
    if (!m_bReady || !m_pHeader || m_uiMP4HeaderSize == 0)
        return 0;
    // A null argument is allowed for a caller that just wants the size.
    if (header)
        *header = m_pHeader;
    return static_cast<int>(m_uiMP4HeaderSize);
}

int CMediaStream::SEncoderVars::ReportState(const wchar_t* name, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    int written = mu::SNPrintF(buffer, size, "%ls-Encoder: HReady=%d HSize=%d MP4HSize=%d; ", name,
                               m_bReady ? 1 : 0, static_cast<int>(m_uiRawHeaderSize),
                               static_cast<int>(m_uiMP4HeaderSize));
    // Text that was cut short counts as nothing, so the caller's total stays below the buffer
    // size.
    return written < 0 || written >= size ? 0 : written;
}

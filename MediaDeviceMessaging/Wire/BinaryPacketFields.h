#pragma once

#include <atomic>
#include <vector>

#include "Runtime/PredictedAllocator.h"
#include "Runtime/DataTransportHandler.h"
#include "Network/ReturnablePacket.h"
#include "Network/TrailingBuffersProvider.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutualExclusion.h"

class CBinaryPacketsPool;
struct SLocationPacket;
struct SMediaPacket;
struct SPlaybackMediaPacket;
struct SLocationPlaybackPacket;
struct SRTMediaFeedbackReport;
struct SBatteryStatusReport;
struct SWifiStatusPacket;
struct SMissingPacketsReport;
struct SVisualMotionSensing;

// Monitor channel identifiers of a packet; up to 5 need no heap memory.
typedef std::vector<unsigned int, PredictedAllocator<unsigned int, 5>> CMonitorIDsVector;

// Pool status of a packet record.
enum EBinaryPacketStatus : int
{
    BPS_AVAIL = 0,        // free, in the pool's free list
    BPS_LOCK = 1,         // taken and being filled or processed
    BPS_SEND_RESERVE = 2, // handed to transports, kept after the send
    BPS_SEND_ONCE = 3,    // handed to transports, back to the pool after the send
    BPS_RESERVED = 4,     // sent and kept for a possible resend
    NUM_BINARY_PACKET_STATUSES
};

// One binary packet of the messaging protocol with every item any packet type may carry and
// its send state. Wire format: "VUZ", a type byte, a version byte (2), then the type's
// fields little-endian without gaps, then the payload.
struct SBinaryPacketFields : public IDataTransportHandler,
                             public ITrailingBuffersProvider,
                             public IReturnablePacket
{
    enum EBinaryPacketType : int
    {
        BPT_UNDEFINED = 0,
        BPT_VIDEO = 1,
        BPT_AUDIO = 2,
        BPT_MONITOR_TO_SERVER_TEST = 4,
        BPT_TEST_TO_MONITOR = 5,
        BPT_PLAYBACK_VIDEO = 6,
        BPT_PLAYBACK_AUDIO = 7,
        BPT_RT_MEDIA_FEEDBACK = 8,
        BPT_KEEP_ALIVE = 9,
        BPT_CONNECTION_TOKEN_TEST = 10,
        BPT_MAINTENANCE_REQUEST = 11,
        BPT_COMPRESSED_MESSAGE = 13,
        BPT_NODE_FILE_BLOCK = 14,
        BPT_DEVICE_FILE_BLOCK = 15,
        BPT_ECHO_REQUEST = 16,
        BPT_ECHO_REPLY = 17,
        BPT_COMPRESSED_MESSAGE_PART = 18,
        BPT_LOCATION = 19,
        BPT_SIGNAL_QUALITY = 20,
        BPT_AUDIO_OUT = 21,
        BPT_FILE_TRANSFER_ERROR = 22,
        BPT_DEVICE_BLOCKS_SENT = 23,
        BPT_NODE_BLOCKS_SENT = 24,
        BPT_PING = 25,
        BPT_PONG = 26,
        BPT_GPS_SATELLITES_COUNT = 27,
        BPT_BATTERY_STATUS = 28,
        BPT_TIMED_LOCATION = 29,
        BPT_MINUTES_ALIVE = 31,
        BPT_PLAYBACK_LOCATION = 32,
        BPT_REQUEST_SEQUENCE = 33,
        BPT_VIDEO_ENCODER_STATUS = 34,
        BPT_GLOBAL_TIME_LOCATION = 35,
        BPT_WIFI_STATUS = 36,
        BPT_BLOCK_RECEIVED = 37,
        BPT_PLAYBACK_END = 38,
        BPT_ECG = 39,
        BPT_MEDIA_PACKET_INFO = 40,
        BPT_MISSING_PACKETS = 41,
        BPT_DIAGNOSTIC = 42,
        BPT_MISSING_LOCATION = 43,
        BPT_STREAM_DATA = 44,
        BPT_STREAM_ACK = 45,
        BPT_STREAM_RESET = 46,
        BPT_STREAM_CLIENT_START = 47,
        BPT_STREAM_SERVER_START = 48,
        BPT_STREAM_END = 49,
        BPT_VIDEO_OUT = 50,
        BPT_VISUAL_MOTION_SENSING = 51,
        BPT_TEMPERATURE = 52,
        BPT_STREAM_MULTIPLE_ACK = 53,
        BPT_STREAM_FEATURES = 54,
        BPT_BLOCKS_RECEIVED = 55,
        // 56 to 61 and 67 never travel: the hub stamps them on records taken for a purpose.
        BPT_RECEIVE_BUFFER = 56,
        BPT_STREAM_CHUNK = 58,
        BPT_DATAGRAM = 59,
        BPT_MESSAGE_ATTACHMENT = 60,
        BPT_PLAYBACK_OUTPUT = 61,
        BPT_STREAM_ALIVE = 62,
        BPT_SERIAL_PORT = 63,
        BPT_SERIAL_PORT_OUT = 64,
        BPT_MONITOR_TO_DEVICE = 65,
        BPT_DEVICE_TO_MONITOR = 66,
        BPT_EXTERNAL_MESSAGE = 67
    };

    // Results of ReadItemsFromPacket, in the order the reader checks them.
    enum EReadResult
    {
        BPR_OK = 0,
        BPR_TOO_SHORT = 1,
        BPR_BAD_MAGIC = 2,
        BPR_BAD_VERSION = 3,
        BPR_SHORTER_THAN_HEADER = 4,
        BPR_BAD_MONITORS_LIST = 5,
        BPR_UNDEFINED_TYPE = 6,
        BPR_PAYLOAD_LENGTH_MISMATCH = 7,
        BPR_SHORTER_THAN_LIST_HEADER = 8
    };

    static const int BASE_HEADER_SIZE = 5;
    static const unsigned char FORMAT_VERSION = 2;
    static const unsigned int MAX_MONITORS_READ = 50;

    // Battery flag bits (type 28).
    static const unsigned int BATTERY_VOLTAGE_KNOWN = 0x1;
    static const unsigned int BATTERY_CHARGE_LEVEL_KNOWN = 0x4;
    static const unsigned int BATTERY_CHARGING = 0x8;
    static const unsigned int BATTERY_FULL = 0x10;
    // Added to the location flags when a type-19 packet is read.
    static const unsigned int LOCATION_POSITION_VALID = 0x8;

    SBinaryPacketFields();
    virtual ~SBinaryPacketFields();

    SBinaryPacketFields(const SBinaryPacketFields&) = delete;
    SBinaryPacketFields& operator=(const SBinaryPacketFields&) = delete;

    // IDataTransportHandler: one transport finished with the packet. The completion that
    // brings the pending count to 0 finishes the send: true then, false before.
    bool HandleTransportDone(const void* data, int length, int result) override;
    // A transport still holds the record, or its last completion is still running (which reads
    // and settles the record after its status has become "reserved").
    bool IsHeldByTransport() const;
    // IReturnablePacket: gives the record back to its pool (nothing without a pool).
    void ReturnPacket() override;
    // ITrailingBuffersProvider: index 1 is the payload when it is not inside the packet.
    bool GetTrailingBuffer(int index, void** data, int* length) override;

    // Building: set the type and the members, then build the bytes into m_mbpBuffer.
    bool CreatePacketFromItems();
    // Rewrites an already built packet in place (same length) from the items.
    bool UpdatePacketHeaderFromItems(bool bCopyPayload);
    bool PlaceItemsInPacket(bool bCopyPayload);
    void CalculatePacketSize();
    int GetPacketHeaderSize() const;
    char* PlaceMonitorsListInPacket(char* position);
    char* PlaceNumbersArrayInPacket(char* position);
    char* PlaceBigNumbersArrayInPacket(char* position);
    char* AddPayloadToPacket(char* position, bool bCopyPayload);

    // Parsing in place: the packet is not copied; the payload and the array pointers point
    // into `data`. Returns an EReadResult.
    int ReadItemsFromPacket(const void* data, int length);
    int ReadMonitorsListFromPacket();
    // Moves a parsed packet out of the caller's receive buffer into the record's own memory.
    bool MakeInternalBufferPacket();

    // The elements of the arrays of types 53 and 55 after parsing (the wire bytes are
    // little-endian and unaligned); the index is not checked against m_iArrayCount.
    unsigned int ReadSequenceNumber(int index) const;
    unsigned long long ReadBlockOffset(int index) const;

    // Clears what a record coming back to a pool must not carry over.
    void MinimalReset();
    // Empties everything and releases the memory block.
    void Reset();

    // Typed builders: set the type and the items, then CreatePacketFromItems.
    bool AllocateMediaPacket(const SMediaPacket& media);
    bool AllocatePlaybackMediaPacket(const SPlaybackMediaPacket& media);
    bool AllocateLocationPacket(const SLocationPacket& location);
    bool AllocateLocationPlaybackPacket(const SLocationPlaybackPacket& location);
    bool AllocateRTMediaFeedbackPacket(const SRTMediaFeedbackReport& report);
    bool AllocateBatteryStatusPacket(SBatteryStatusReport& report);
    bool AllocateWIFIStatusPacket(const SWifiStatusPacket& status);
    bool AllocateMissingPacketsMessage(const SMissingPacketsReport& report);
    bool AllocateVisualMotionSensingPacket(const SVisualMotionSensing& sensing);
    bool AllocateCompressedMessagePacket(void* data, int length);
    bool AllocateCompressedMessagePacket(void* data, int length, unsigned int flags,
                                         unsigned int sequence, unsigned int acknowledged);
    bool AllocateMissingLocationPacket(unsigned int device);
    bool AllocateMinutesAlivePacket(unsigned int device, unsigned int minutes);
    bool AllocateGPSSatellitesCountPacket(unsigned int device, unsigned int count);
    bool AllocateSignalQualityPacket(unsigned int device, unsigned char quality);
    bool AllocateConnectionTokenTestPacket(unsigned int token);
    bool AllocateTestPacketToMonitor(unsigned int number);
    bool AllocateMonitorToServerTestPacket(unsigned int number);

    // Conversions back to the payload records; false, changing nothing else, when the
    // packet is not of the record's type.
    bool GetMediaPacket(SMediaPacket& media) const;
    bool GetPlaybackMediaPacket(SPlaybackMediaPacket& media) const;
    bool GetPlaybackLocationPacket(SLocationPlaybackPacket& location) const;
    bool GetRTMediaFeedbackReport(SRTMediaFeedbackReport& report) const;
    bool GetBatteryStatusReport(SBatteryStatusReport& report) const;
    bool GetWIFIStatus(SWifiStatusPacket& status) const;
    bool GetMissingPacketsReport(SMissingPacketsReport& report) const;
    bool GetVisualMotionSensing(SVisualMotionSensing& sensing) const;
    // Checks no type (used for 19, 29 and 35).
    void GetLocationPacket(SLocationPacket& location) const;

    static bool IsMediaType(int type);
    static bool IsPlaybackMediaType(int type);
    static bool HasMonitorsList(int type);

    // Flags kept in m_iPendingTransports beside the count (see HandleTransportDone).
    static const int PENDING_COUNT_MASK = 0x0FFFFFFF;
    static const int PENDING_COMPLETING = 0x10000000; // the last completion is running
    static const int PENDING_RECLAIMED = 0x20000000;  // the pool took the record back meanwhile

    EBinaryPacketType m_bptPacketType;
    // Atomic: the pool reads every record's status while holders change theirs.
    std::atomic<EBinaryPacketStatus> m_bpsStatus;
    bool m_bPacketValid;
    bool m_bPayloadInside;
    bool m_bSending;
    bool m_bTransportCompletion;
    CMonitorIDsVector m_vMonitorIDs;
    IDataTransportHandler* m_pCompletionHandler;
    CMutualExclusion m_meExclusion;
    unsigned int m_uiDeviceID;
    unsigned int m_uiTestNumber;
    unsigned int m_uiPacketIndex;
    unsigned int m_uiChannelIndex;
    unsigned int m_uiFlags;
    unsigned int m_uiPlaybackValueA;
    unsigned int m_uiPlaybackValueD;
    unsigned int m_uiConnectionToken;
    unsigned int m_uiBlockCRC;
    unsigned int m_uiTransferID;
    unsigned int m_uiAcknowledgedValue;
    unsigned int m_uiSatellitesCount;
    unsigned int m_uiPlaybackValueB;
    int m_iArrayCount;
    unsigned int m_uiMissingCount;
    unsigned int m_uiHighestValue;
    unsigned int m_uiBatteryValue;
    unsigned int m_uiEncoderValue1;
    unsigned int m_uiEncoderValue2;
    unsigned int m_uiGlobalTime;
    unsigned int m_uiWifiValue;
    unsigned int m_uiMotionLevel;
    // Type 53: the sender's array when building; the wire bytes after parsing (not owned).
    unsigned int* m_puiSequenceNumbers;
    unsigned char m_byVersion;
    unsigned char m_bySignalQuality;
    unsigned char m_byWifiByte1;
    unsigned char m_byWifiByte2;
    unsigned char m_byWifiByte4;
    unsigned char m_bySession;
    unsigned long long m_ullPlaybackValueC;
    unsigned long long m_ullBlockOffset;
    unsigned long long m_ullTimestamp;
    long long m_llFirstTime;
    long long m_llLastTime;
    unsigned long long m_ullLastBlockOffset;
    // Type 55: the sender's array when building; the wire bytes after parsing (not owned).
    unsigned long long* m_pullBlockOffsets;
    double m_dLatitude;
    double m_dLongitude;
    double m_dHeight;
    double m_dBatteryVoltage;
    double m_dChargeLevel;
    char* m_pPacketPtr;
    int m_iPacketLength;
    void* m_pPayloadPtr;
    int m_iPayloadLength;
    int m_iStreamUseCount;
    CMemBlockPtr m_mbpBuffer;
    // Transport completions still expected; senders store the count before the first
    // transport can complete. Changed from several threads.
    std::atomic<int> m_iPendingTransports;
    unsigned int m_uiEncoderDestination;
    unsigned int m_uiPlaybackKind;
    unsigned int m_uiChannelType;
    CBinaryPacketsPool* m_pPool;

private:
    friend class CBinaryPacketsPool;

    // Pool side of the pending count: true when no transport holds the record (it may be
    // freed now); otherwise marks it so that its last completion returns it.
    bool ClaimForReturn();
    bool ItemsFitFields() const;
    long long ComputePacketSize() const;
};

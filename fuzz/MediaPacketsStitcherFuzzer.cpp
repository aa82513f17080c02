// Feeds a media packet stitcher fragments made from the input and checks every answer, every
// delivered frame and every held frame against a plain model of the stitching rules.
// Byte 0: bit 0 set = a writer is attached; bits 1 to 7 the first serial. Then records of a
// control byte and, for a normal fragment, a length byte and that many payload bytes (fewer
// when the input ends):
//   bits 0-1: fragment flags (1 first, 2 last);
//   bits 2-3: serial step from the previous fragment: +1, +0, +2, or minus 3;
//   bit 4: the payload is 64 KiB of a fixed byte instead (no length byte), to reach the bounds;
//   bit 5: end of stream instead of a fragment (no further bytes);
//   bit 6: the payload length is given as negative (no payload);
//   bit 7: the key frame flag, which changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Runtime/LoggerInterfaces.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Support/NullLogger.h"
#include "Wire/MediaPacket.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

// 128 such fragments reach the frame bound; fragments of 1 MiB made every run slow.
const size_t BIG = 64 * 1024;
const int MAX_FRAME = CMediaPacketsStitcher::MAX_FRAME_LENGTH;
const unsigned MAX_FRAGMENTS = CMediaPacketsStitcher::MAX_FRAGMENTS_PER_FRAME;

// Keeps the last frame written to it.
class CLastFrameWriter : public IStreamWriter
{
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    int Write(const void* data, int length) override
    {
        Check(length >= 0);
        m_sFrame.assign(static_cast<const char*>(data), static_cast<size_t>(length));
        ++m_iFrames;
        return length;
    }
    void SetEndOfStream() override { ++m_iEnds; }

    int m_iRefs = 0;
    int m_iFrames = 0;
    int m_iEnds = 0;
    std::string m_sFrame;
};

// The stitching rules, written plainly.
struct SModel
{
    bool m_bCollecting = false;
    bool m_bHeld = false;
    unsigned m_uiLast = 0;
    unsigned m_uiFragments = 0;
    std::string m_sBuffer;
    unsigned m_uiRejected = 0;
    unsigned m_uiDropped = 0;

    bool Reject()
    {
        ++m_uiRejected;
        return false;
    }

    // Returns the answer; completed when the fragment ends a frame, which is then the buffer.
    bool Handle(unsigned serial, unsigned flags, const std::string& data, bool valid, bool& completed)
    {
        completed = false;
        if (!valid)
            return Reject();
        const size_t max = MAX_FRAME;
        if (flags & 1)
        {
            if (m_bCollecting)
                ++m_uiDropped;
            m_bCollecting = false;
            m_bHeld = false;
            m_sBuffer.clear();
            m_uiFragments = 0;
            if (data.size() > max)
            {
                ++m_uiDropped;
                return Reject();
            }
            m_sBuffer = data;
            m_uiLast = serial;
            if (flags & 2)
                completed = true;
            else
            {
                m_bCollecting = true;
                m_uiFragments = 1;
            }
            return true;
        }
        if (!m_bCollecting || serial != m_uiLast + 1)
            return Reject();
        if (m_uiFragments >= MAX_FRAGMENTS || m_sBuffer.size() + data.size() > max)
        {
            m_bCollecting = false;
            m_sBuffer.clear();
            ++m_uiDropped;
            return Reject();
        }
        m_sBuffer += data;
        ++m_uiFragments;
        m_uiLast = serial;
        if (flags & 2)
        {
            m_bCollecting = false;
            completed = true;
        }
        return true;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    // Takes records of every severity, so that they are all formatted, and keeps none.
    static testsupport::CNullLogger logger(IBaseLogger::SEV_UNDEFINED);
    g_ptlTextLogger = &logger;
    static const std::string big(BIG, 'B');

    const bool writerMode = (data[0] & 1) != 0;
    CLastFrameWriter writer;
    SModel model;
    {
        CMediaPacketsStitcher stitcher;
        if (writerMode)
            stitcher.SetStreamWriter(&writer);
        unsigned serial = data[0] >> 1;
        size_t p = 1;
        while (p < size)
        {
            const uint8_t control = data[p++];
            if (control & 0x20)
            {
                stitcher.SetEndOfStream();
                model.m_bCollecting = false;
                model.m_bHeld = false;
                model.m_sBuffer.clear();
                Check(writer.m_iEnds == (writerMode ? 1 : 0));
                writer.m_iEnds = 0;
                continue;
            }
            static const unsigned steps[4] = {1, 0, 2, static_cast<unsigned>(-3)};
            serial += steps[(control >> 2) & 3];
            const unsigned flags = control & 3;
            std::string payload;
            bool valid = true;
            if (control & 0x40)
                valid = false;
            else if (control & 0x10)
                payload = big;
            else if (p < size)
            {
                const size_t length = data[p++];
                const size_t taken = length < size - p ? length : size - p;
                payload.assign(reinterpret_cast<const char*>(data + p), taken);
                p += taken;
            }

            SMediaPacket packet;
            packet.m_iDeviceID = 3;
            packet.m_sctChannelType = SCT_VIDEO_STREAM;
            packet.m_uiPacketIndex = serial;
            packet.m_uiFlags = flags | (control & 0x80 ? 8 : 0);
            packet.m_pPayload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
            packet.m_iPayloadLength = valid ? static_cast<int>(payload.size()) : -static_cast<int>(payload.size()) - 1;

            const int framesBefore = writer.m_iFrames;
            bool completed = false;
            const bool expected = model.Handle(serial, flags, payload, valid, completed);
            Check(stitcher.HandleMediaPacket(packet) == expected);
            Check(stitcher.GetRejectedFragments() == model.m_uiRejected);
            Check(stitcher.GetDroppedFrames() == model.m_uiDropped);
            if (writerMode)
            {
                Check(writer.m_iFrames == framesBefore + (completed ? 1 : 0));
                if (completed)
                {
                    Check(writer.m_sFrame == model.m_sBuffer);
                    model.m_sBuffer.clear();
                }
            }
            else
            {
                if (completed)
                    model.m_bHeld = true;
                void* held = nullptr;
                unsigned heldLength = 0;
                Check(stitcher.HasCompletePacket(&held, heldLength) == model.m_bHeld);
                if (model.m_bHeld)
                    Check(heldLength == model.m_sBuffer.size() &&
                          (heldLength == 0 || std::memcmp(held, model.m_sBuffer.data(), heldLength) == 0));
            }
        }
        Check(writer.m_iRefs == (writerMode ? 1 : 0));
    }
    Check(writer.m_iRefs == 0);
    return 0;
}

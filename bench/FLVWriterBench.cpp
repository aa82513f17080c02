// Writing a 4 Mbit/s H.264 stream (25 frames per second, a key frame every 2 seconds) with
// 44.1 kHz AAC (128 kbit/s) into an FLV file with its index, as a recorder does: one
// iteration is one second of the stream (25 video and 43 audio packets). Reported: bytes of
// file per second of CPU, CPU per packet, and the streams one core keeps up with
// (StreamsPerCore; the goal is 100). The file lies in /dev/shm when it exists, so the figure
// is the writer's work and not the disk's; run with
//
//   scripts/bench FLVWriterBench
//
// A second variant scrambles and signs the file.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Recording/FLVFileFormatWriter.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Sticky.h"

namespace
{
class CBenchFLVWriter : public CFLVFileFormatWriter
{
protected:
    int RequestStreamHeader(const SStreamSource& source, CMemBlockPtr& header, bool& missing) override
    {
        static const unsigned char avcC[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E,
                                             1, 0, 2, 0x68, 0xCE};
        static const unsigned char asc[] = {0x12, 0x08};
        missing = false;
        if (source.m_esctChannelType == SCT_AUDIO_STREAM)
            header.AssignData(asc, sizeof(asc));
        else
            header.AssignData(avcC, sizeof(avcC));
        return static_cast<int>(header.GetSize());
    }
};

std::string Folder()
{
    char pattern[] = "/dev/shm/vuz_flv_bench_XXXXXX";
    char fallback[] = "/tmp/vuz_flv_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made)
        made = mkdtemp(fallback);
    return made ? made : "/tmp";
}

std::vector<unsigned char> AdtsFrame(int length)
{
    std::vector<unsigned char> frame(static_cast<size_t>(length), 0x21);
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    frame[2] = 0x50;
    frame[3] = static_cast<unsigned char>(0x80 | ((length >> 11) & 3));
    frame[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
    frame[5] = static_cast<unsigned char>(((length & 7) << 5) | 0x1F);
    frame[6] = 0xFC;
    return frame;
}

void WriteStream(benchmark::State& state, bool scrambleAndSign)
{
    const std::string folder = Folder();
    const std::wstring base(folder.begin(), folder.end());
    auto* writer = new AutoDeleteThreadObjectImpl<CBenchFLVWriter>();
    writer->AddRef();
    // 4 Mbit/s at 25 fps: 20,000 bytes a frame on average, key frames 4 times larger.
    std::vector<unsigned char> key(60000, 0x37), inter(18300, 0x29);
    key[3] = inter[3] = 1;
    key[4] = 0x65;
    inter[4] = 0x41;
    const std::vector<unsigned char> audio = AdtsFrame(371);
    const int audioPerSecond = 43;
    unsigned long long second = 0;
    long long fileBytes = 0;
    long long packets = 0;
    int secondsInFile = 0;
    auto open = [&]() {
        writer->Create(base + L"/rec", L".flv", L".mif");
        writer->SetChannels(1, 0, 0);
        writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
        writer->m_acaAudioAttributes.m_iSampleRate = 44100;
        writer->m_acaAudioAttributes.m_iNumberOfChannels = 2;
        writer->m_vcaVideoAttributes.m_iFrameRate = 25;
        writer->SetSignFile(scrambleAndSign);
        writer->SetSignaturePassPhrase("b3n5c7h9m1a2r4k6s8x0y1z3w5v7u9t");
        writer->EncryptFile(scrambleAndSign, L"bench key");
        writer->Prepare();
        writer->WriteFileHeader();
    };
    open();
    for (auto _ : state)
    {
        unsigned long long start = second * 1000000ULL;
        int a = 0;
        for (int v = 0; v < 25; ++v)
        {
            unsigned long long t = start + v * 40000ULL;
            while (a < audioPerSecond && start + a * 23220ULL <= t)
            {
                writer->m_esctCurrentChannel = SCT_AUDIO_STREAM;
                writer->m_ullCurrentTimestamp = start + a * 23220ULL;
                writer->m_uiCurrentFlags = 3;
                writer->Write(audio.data(), static_cast<int>(audio.size()));
                ++a;
                ++packets;
            }
            bool isKey = v == 0 && second % 2 == 0;
            const std::vector<unsigned char>& frame = isKey ? key : inter;
            writer->m_esctCurrentChannel = SCT_VIDEO_STREAM;
            writer->m_ullCurrentTimestamp = t;
            writer->m_uiCurrentFlags = isKey ? 11 : 3;
            writer->Write(frame.data(), static_cast<int>(frame.size()));
            fileBytes += static_cast<long long>(frame.size()) + 20;
            ++packets;
        }
        fileBytes += static_cast<long long>(audioPerSecond) * (371 - 7 + 17);
        ++second;
        // A new file every minute of stream, as a time split would make it.
        if (++secondsInFile == 60)
        {
            writer->Close();
            open();
            secondsInFile = 0;
        }
    }
    writer->Close();
    writer->Release();
    state.SetBytesProcessed(fileBytes);
    state.SetItemsProcessed(packets);
    state.counters["CPUPerPacket_us"] = benchmark::Counter(static_cast<double>(packets) / 1e6,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["StreamsPerCore"] = benchmark::Counter(static_cast<double>(second), benchmark::Counter::kIsRate);
    unlink((folder + "/rec.flv").c_str());
    unlink((folder + "/rec.mif").c_str());
    unlink((folder + "/rec.sig").c_str());
    rmdir(folder.c_str());
}

void BM_FLVWriter4MbitStream(benchmark::State& state)
{
    WriteStream(state, false);
}

void BM_FLVWriter4MbitStreamScrambledSigned(benchmark::State& state)
{
    WriteStream(state, true);
}
} // namespace

BENCHMARK(BM_FLVWriter4MbitStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FLVWriter4MbitStreamScrambledSigned)->Unit(benchmark::kMillisecond)->MinTime(2.0);

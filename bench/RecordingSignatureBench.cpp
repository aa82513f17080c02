// The signing of recordings: the time of one signature (digest completion, per-signature k,
// k G and the scalar arithmetic), and the hashing throughput of digisign::SignBuffer against
// OpenSSL's SHA-1 on the same buffers in the same run:
//
//   OPENSSL_ia32cap=:~0x20000000 scripts/bench RecordingSignatureBench
//
// The mask clears the SHA extensions bit (CPUID leaf 7, EBX bit 29) so that OpenSSL uses its
// software SHA-1 (SSSE3/AVX2 code), the comparison this benchmark is for; the label of every
// OpenSSL result shows the mask in effect. HashRatio alternates the two for kRounds rounds,
// as the machine is shared, and reports the best round of each and their ratio (ours /
// OpenSSL).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Recording/DigitalSignature.h"

namespace
{

const char PASS_PHRASE[] = "q8w7e6r5t4y3u2i1o0p9a8s7d6f5g4h";
const int kRounds = 15;

std::vector<unsigned char> Buffer(size_t size)
{
    std::vector<unsigned char> buffer(size);
    for (size_t i = 0; i < size; ++i)
        buffer[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    return buffer;
}

std::string MaskLabel()
{
    const char* mask = std::getenv("OPENSSL_ia32cap");
    return std::string("OPENSSL_ia32cap=") + (mask ? mask : "(unset)");
}

// Bytes per second of one pass of count buffers through each hash.
double OursRate(const std::vector<unsigned char>& buffer, int count)
{
    void* context = digisign::CreateSignatureContext();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        digisign::SignBuffer(context, buffer.data(), static_cast<int>(buffer.size()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string signature;
    digisign::CompleteSignatureContext(context, PASS_PHRASE, signature);
    return static_cast<double>(buffer.size()) * count / seconds;
}

double OpenSSLRate(const std::vector<unsigned char>& buffer, int count)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        EVP_DigestUpdate(context, buffer.data(), buffer.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
    return static_cast<double>(buffer.size()) * count / seconds;
}

} // namespace

static void Signature(benchmark::State& state)
{
    const std::vector<unsigned char> data = Buffer(4096);
    for (auto _ : state)
    {
        void* context = digisign::CreateSignatureContext();
        digisign::SignBuffer(context, data.data(), static_cast<int>(data.size()));
        std::string signature;
        if (!digisign::CompleteSignatureContext(context, PASS_PHRASE, signature))
            state.SkipWithError("no signature");
        benchmark::DoNotOptimize(signature);
    }
}
BENCHMARK(Signature)->Unit(benchmark::kMillisecond);

static void SignBuffer(benchmark::State& state)
{
    const std::vector<unsigned char> buffer = Buffer(static_cast<size_t>(state.range(0)));
    void* context = digisign::CreateSignatureContext();
    for (auto _ : state)
        digisign::SignBuffer(context, buffer.data(), static_cast<int>(buffer.size()));
    std::string signature;
    digisign::CompleteSignatureContext(context, PASS_PHRASE, signature);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SignBuffer)->Arg(1400)->Arg(65536)->Arg(1 << 20);

static void OpenSSLSHA1(benchmark::State& state)
{
    const std::vector<unsigned char> buffer = Buffer(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    for (auto _ : state)
        EVP_DigestUpdate(context, buffer.data(), buffer.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel(MaskLabel());
}
BENCHMARK(OpenSSLSHA1)->Arg(1400)->Arg(65536)->Arg(1 << 20);

// Both hashes alternately over the same buffer; best round of each and the ratio.
static void HashRatio(benchmark::State& state)
{
    const std::vector<unsigned char> buffer = Buffer(static_cast<size_t>(state.range(0)));
    const int count = static_cast<int>((64 << 20) / buffer.size());   // 64 MiB a round
    double ours = 0, openssl = 0;
    for (auto _ : state)
    {
        for (int round = 0; round < kRounds; ++round)
        {
            ours = std::max(ours, OursRate(buffer, count));
            openssl = std::max(openssl, OpenSSLRate(buffer, count));
        }
    }
    state.counters["ours_MBps"] = ours / 1e6;
    state.counters["openssl_MBps"] = openssl / 1e6;
    state.counters["ratio"] = ours / openssl;
    state.SetLabel(MaskLabel());
}
BENCHMARK(HashRatio)->Arg(1400)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);

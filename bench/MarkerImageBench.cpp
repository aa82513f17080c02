// The cost of one marker image request: a fresh bank, one builder's parameters and one PNG
// drawn into memory, at the usual sizes and at the largest that a request can ask for (the
// bounds of ImageBuilder.h). The counter "png_bytes" is the size of the answer.

#include <benchmark/benchmark.h>

#include <string>

#include "Connections/URLParamsMap.h"
#include "Runtime/MemBlockPtr.h"
#include "UserAreaWebExtension/ImageBuildBank.h"
#include "UserAreaWebExtension/ImageBuilder.h"

namespace
{

void DrawOnce(benchmark::State& state, const char* name, const std::string& query)
{
    CURLParamsMap params;
    params.FromBuffer(query.data(), static_cast<int>(query.size()));
    unsigned long long bytes = 0;
    for (auto _ : state)
    {
        CImageBuildBank bank;
        IImageBuilder* builder = bank.GetImageBuilderByName(name);
        builder->SetParameters(params);
        CMemBlockPtr block;
        builder->Draw(&block);
        bytes = block.GetPos();
        benchmark::DoNotOptimize(block.GetData());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK_CAPTURE(DrawOnce, man_default, "man", "size=50");
BENCHMARK_CAPTURE(DrawOnce, coned_pin_default, "coned pin", "size=40");
BENCHMARK_CAPTURE(DrawOnce, star_default, "star", "size=50&spikes=5&fill=yes");
// The largest pictures a request can make, whatever it asks for.
BENCHMARK_CAPTURE(DrawOnce, man_largest, "man", "size=999999");
BENCHMARK_CAPTURE(DrawOnce, coned_pin_largest, "coned pin", "size=999999");
BENCHMARK_CAPTURE(DrawOnce, circle_largest_filled, "circle", "radius=999999&fill=yes");
BENCHMARK_CAPTURE(DrawOnce, star_largest_filled, "star", "size=999999&spikes=999999&fill=yes");
BENCHMARK_CAPTURE(DrawOnce, police_cap_largest, "police cap", "size=999999");

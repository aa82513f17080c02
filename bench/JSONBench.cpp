// JSON parsing and printing of a 1 MiB document of device-like records, against
// nlohmann-json and RapidJSON on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Data/JSONObject.h"

namespace
{

// Records of devices as the monitor page sees them, compact standard JSON, about 1 MiB.
const std::string& Document()
{
    // The lambda runs once, on the first call, and each benchmark then gets the same string. The
    // fixed seed repeats the random numbers from run to run, but the order in which one snprintf
    // call's arguments draw them is the compiler's choice, so builds may differ in the text.
    static const std::string s_document = [] {
        const size_t kTarget = 1u << 20;
        // These go into the text unescaped, so they must already be valid inside a JSON string:
        // UTF-8 bytes as they are, and quotes with their backslash.
        const char* names[] = {"Unit", "Caf\xC3\xA9 camera", "Van \xE2\x84\x96", "Gate \\\"North\\\"", "Tracker"};
        const char* channels[] = {"Video", "Audio", "Temperature", "SerialPort"};
        std::mt19937 generator(12654);
        auto random = [&generator] { return static_cast<unsigned>(generator()); };
        std::string text = "{\"Devices\":[";
        char record[1024];
        // The size is tested before a record is added, so the last one starts below 1,047,552
        // bytes and the 1024 held back leave room for it and the closing brackets.
        for (int id = 1; text.size() < kTarget - 1024; ++id)
        {
            std::uniform_real_distribution<double> latitude(-90.0, 90.0);
            std::uniform_real_distribution<double> longitude(-180.0, 180.0);
            // snprintf returns the length the whole piece needs, even when it cuts it. The append
            // below trusts that length, so a longer format must still fit in record.
            int n = std::snprintf(
                record, sizeof(record),
                "%s{\"DeviceID\":%d,\"HardwareID\":\"%08x%04x\",\"Name\":\"%s %d\",\"Online\":%s,"
                "\"Battery\":%u,\"Latitude\":%.7f,\"Longitude\":%.7f,\"Speed\":%.1f,\"Heading\":%u,"
                "\"LastEvent\":null,\"Channels\":[",
                id > 1 ? "," : "", id, random(), random() & 0xFFFF,
                names[random() % 5], id, random() % 2 ? "true" : "false", random() % 101,
                latitude(generator), longitude(generator), static_cast<double>(random() % 1300) / 10.0,
                random() % 360);
            text.append(record, static_cast<size_t>(n));
            int count = 1 + static_cast<int>(random() % 3);
            for (int k = 0; k < count; ++k)
            {
                // Bitrates run from 64000 to 64000 * 32 = 2048000, and three channels in four are
                // active on average.
                n = std::snprintf(record, sizeof(record), "%s{\"Type\":\"%s\",\"Index\":%d,\"Bitrate\":%u,\"Active\":%s}",
                                  k > 0 ? "," : "", channels[random() % 4], k, 64000u * (1 + random() % 32),
                                  random() % 4 ? "true" : "false");
                text.append(record, static_cast<size_t>(n));
            }
            // Closes the channel array left open above, then the status object and the record.
            // Temperatures run from 0 / 100 - 20 = -20.00 to 7999 / 100 - 20 = 59.99.
            n = std::snprintf(record, sizeof(record), "],\"Geofences\":[\"Zone %u\",\"Depot\"],\"Status\":{\"Uptime\":%u,"
                              "\"Temperature\":%.2f,\"Recording\":%s}}",
                              random() % 50, random() % 1000000,
                              static_cast<double>(random() % 8000) / 100.0 - 20.0, random() % 2 ? "true" : "false");
            text.append(record, static_cast<size_t>(n));
        }
        text += "]}";
        return text;
    }();
    return s_document;
}

// Print benchmarks also count the source document's size, not their own output, so all rates share
// one base.
void Processed(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

void BM_ParseVUZ(benchmark::State& state)
{
    // Fetched ahead of the loop, so that building the document is not timed.
    const std::string& text = Document();
    for (auto _ : state)
    {
        // Made anew in each iteration, so the time includes destroying the parsed tree.
        CJSONObjectPtr value;
        if (!value.FromText(text.data(), static_cast<int>(text.size())))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    Processed(state);
}
BENCHMARK(BM_ParseVUZ)->Unit(benchmark::kMillisecond);

void BM_ParseNlohmann(benchmark::State& state)
{
    const std::string& text = Document();
    for (auto _ : state)
    {
        // Throws on malformed text, hence no error branch as in the other two parsers.
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    Processed(state);
}
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);

void BM_ParseRapidJSON(benchmark::State& state)
{
    const std::string& text = Document();
    for (auto _ : state)
    {
        rapidjson::Document value;
        // Parses from const text without changing it, so the next iteration reads the same bytes.
        value.Parse(text.data(), text.size());
        if (value.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    Processed(state);
}
BENCHMARK(BM_ParseRapidJSON)->Unit(benchmark::kMillisecond);

void BM_PrintVUZ(benchmark::State& state)
{
    const std::string& text = Document();
    // Parsed once, outside the timed loop: only printing is measured.
    CJSONObjectPtr value;
    value.FromText(text.data(), static_cast<int>(text.size()));
    for (auto _ : state)
    {
        // A new string each time, so growing it is part of the cost.
        std::string printed;
        value.ToText(printed);
        benchmark::DoNotOptimize(printed);
    }
    Processed(state);
}
BENCHMARK(BM_PrintVUZ)->Unit(benchmark::kMillisecond);

void BM_PrintNlohmann(benchmark::State& state)
{
    nlohmann::json value = nlohmann::json::parse(Document());
    for (auto _ : state)
    {
        // Without an indent argument dump prints compactly, like the source document.
        std::string printed = value.dump();
        benchmark::DoNotOptimize(printed);
    }
    Processed(state);
}
BENCHMARK(BM_PrintNlohmann)->Unit(benchmark::kMillisecond);

void BM_PrintRapidJSON(benchmark::State& state)
{
    const std::string& text = Document();
    rapidjson::Document value;
    value.Parse(text.data(), text.size());
    for (auto _ : state)
    {
        // Buffer and writer are both new for each document: a kept buffer would append to the
        // previous output, and a writer tracks the nesting of a single root.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    Processed(state);
}
BENCHMARK(BM_PrintRapidJSON)->Unit(benchmark::kMillisecond);

} // namespace

// Parse and write speed of the XML model on a 1 MiB message of device records, with libxml2's
// xmlReadMemory on the same bytes as the yardstick for parsing.
#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>

#include "Data/EasyXML.h"

namespace
{
const size_t MESSAGE_SIZE = 1 << 20;

// A devices summary of typical records: attributes, short numeric and text children, a few
// escapes and non-ASCII names, nested channel lists.
const std::string& Message()
{
    // Built once, on the first call, and shared by the benchmarks. Each calls Message() before its
    // timing loop, so building the text is not measured.
    static const std::string s_sMessage = [] {
        const std::string tail = "</vuz:DevicesSummary></vuz:Message>";
        std::string text = "<vuz:Message xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:DevicesSummary>";
        char record[1024];
        for (int id = 1;; ++id)
        {
            // The code below copies n bytes out of record, so a longer template must still fit the
            // 1024-byte buffer. The values follow from id alone, which gives the same text on
            // every run: id 3 has Online "False", hardware ID HW-00015CCD, battery level 3 and
            // signal -53.
            int n = std::snprintf(
                record, sizeof(record),
                "<vuz:Device vuz:ID=\"%d\" vuz:Online=\"%s\" vuz:AccessLevel=\"Location Aware\">"
                "<vuz:Name>Camera %d &amp; gate \xc3\xa9\xe2\x82\xac</vuz:Name><vuz:HardwareID>HW-%08X</vuz:HardwareID>"
                "<vuz:Status><vuz:Battery vuz:Level=\"%d\" vuz:Charging=\"Not Charging\"/>"
                "<vuz:Signal>%d</vuz:Signal><vuz:Latitude>%.6f</vuz:Latitude><vuz:Longitude>%.6f</vuz:Longitude>"
                "<vuz:Time>%d</vuz:Time></vuz:Status><vuz:Channels>"
                "<vuz:Video vuz:Index=\"0\" vuz:Codec=\"H264\" vuz:Width=\"1280\" vuz:Height=\"720\"/>"
                "<vuz:Audio vuz:Index=\"0\" vuz:Codec=\"AAC\" vuz:SampleRate=\"16000\"/>"
                "</vuz:Channels><vuz:Text>Door &lt;%d&gt; opened</vuz:Text></vuz:Device>",
                id, id % 3 ? "True" : "False", id, 0x10000 + id * 7919, id % 101, -50 - id % 40,
                32.0 + id * 1e-4, 34.7 + id * 1e-4, 1700000000 + id, id % 17);
            // The closing tags are counted in before a record is added. A record that would leave
            // no room for them is dropped whole, which is the only way out of the loop.
            if (text.size() + size_t(n) + tail.size() > MESSAGE_SIZE)
                break;
            text.append(record, size_t(n));
        }
        // The spaces become character data inside DevicesSummary, so the document stays
        // well-formed. The unsigned count cannot wrap, since the test above keeps text and tail
        // together within MESSAGE_SIZE.
        text.append(MESSAGE_SIZE - text.size() - tail.size(), ' ');
        text += tail;
        return text;
    }();
    return s_sMessage;
}

void BM_EasyXMLParse(benchmark::State& state)
{
    const std::string& message = Message();
    for (auto _ : state)
    {
        // The document is made and destroyed in each iteration, so its teardown is timed along
        // with the parse.
        CEasyXML doc;
        CEasyXMLNode root = doc.LoadFromText(message.data(), int(message.size()));
        if (!root.IsValid())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_EasyXMLParse)->Unit(benchmark::kMillisecond);

void BM_Libxml2Parse(benchmark::State& state)
{
    const std::string& message = Message();
    for (auto _ : state)
    {
        xmlDocPtr doc = xmlReadMemory(message.data(), int(message.size()), "message.xml", nullptr, 0);
        if (!doc)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
        // Freed inside the loop, so teardown is timed here too; xmlFreeDoc accepts the null of a
        // failed parse.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond);

void BM_EasyXMLWrite(benchmark::State& state)
{
    CEasyXML doc;
    doc.LoadFromText(Message().data(), int(Message().size()));
    std::string out;
    for (auto _ : state)
    {
        doc.GetXML(out);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the bytes of the last text written, which need not equal the bytes parsed.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_EasyXMLWrite)->Unit(benchmark::kMillisecond);

void BM_Libxml2Write(benchmark::State& state)
{
    xmlDocPtr doc = xmlReadMemory(Message().data(), int(Message().size()), "message.xml", nullptr, 0);
    int size = 0;
    for (auto _ : state)
    {
        // xmlDocDumpMemory allocates a new buffer on each call, to be released with xmlFree; both
        // fall within the measured time.
        xmlChar* out = nullptr;
        xmlDocDumpMemory(doc, &out, &size);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
    }
    xmlFreeDoc(doc);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Libxml2Write)->Unit(benchmark::kMillisecond);
} // namespace

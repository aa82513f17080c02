// Feeds arbitrary bytes to the JSON text parser. A text that parses must print as text that
// parses again, and printing is stable from the second round on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Data/JSONObject.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Support/NullLogger.h"

namespace
{

// Formats every warning, so that the message arguments are exercised too.
testsupport::CNullLogger g_nlLogger;

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "JSON round trip failed: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    g_ptlTextLogger = &g_nlLogger;

    CJSONObjectPtr value;
    if (!value.FromText(reinterpret_cast<const char*>(data), static_cast<int>(size)))
        return 0;

    std::wstring first;
    value.ToText(first);
    CJSONObjectPtr again;
    Check(again.FromText(first.c_str()), "printed text does not parse");
    std::wstring second;
    again.ToText(second);
    CJSONObjectPtr third;
    Check(third.FromText(second.c_str()), "second printed text does not parse");
    std::wstring last;
    third.ToText(last);
    Check(last == second, "printing is not stable");

    std::string utf8;
    value.ToText(utf8);
    std::string converted;
    mu::ConvertString(first.data(), static_cast<int>(first.size()), converted);
    Check(utf8 == converted, "UTF-8 text differs from the wide text");
    CJSONObjectPtr fromUtf8;
    Check(fromUtf8.FromText(utf8.data(), static_cast<int>(utf8.size())), "UTF-8 text does not parse");
    return 0;
}

#pragma once

// What a log recorder kept: the records whose text is the one given.

#include <string>

#include "Data/EasyXML.h"
#include "Data/LogRecorder.h"

namespace logtest
{

inline int CountLogRecords(CLogRecorder* recorder, const std::wstring& text)
{
    int count = 0;
    for (int i = 0; i < recorder->GetNumberOfMessages(); ++i)
    {
        unsigned long long time;
        CEasyXML record;
        std::wstring value;
        if (recorder->GetLogMessage(i, 0, time, record) && record.GetRoot().GetAttributeValue(L"vuz:Text", value) &&
            value == text)
            ++count;
    }
    return count;
}

} // namespace logtest

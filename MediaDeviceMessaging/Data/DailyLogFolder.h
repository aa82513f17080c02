#pragma once

// Where the daily debug log keeps its files: the folder of a given day.

#include <string>

#include "Runtime/CalendarTime.h"

class IDailyLogFolder
{
public:
    // The folder of the day's file, created with every missing parent: relative is the part
    // below the root, full the whole path; neither ends in a separator. False when there is
    // no folder to write to; full is then empty when no root is configured yet.
    virtual bool CreateDailyLogFolder(const mu::STimeComponents& day, std::wstring& relative,
                                      std::wstring& full) const = 0;

protected:
    ~IDailyLogFolder() = default;
};

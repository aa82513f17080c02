#pragma once

// The device list of the export form, made on the storage thread: the devices that have
// recordings, events or locations between two dates and that the requesting user may watch,
// as the options of a drop-down, sent late on the request's connection. Owned by its
// scheduled task ("get active device options in period"), freed when the task ends or is
// aborted.

#include <string>

#include "Runtime/CalendarTime.h"

class CUserAreaWebExtension;

struct SDeviceOptionsTask
{
    // "<option>" + identifier + ": " + the device's last name (escaped) + "</option>" for each
    // device found in the period on which the user holds at least "Passive", in ascending
    // order.
    std::string MakeOptions() const;
    // The options, sent on the connection when it is still there.
    void Run();

    CUserAreaWebExtension* m_puaweExtension = nullptr;
    std::wstring m_wsUser;
    int m_iContextIndex = 0;
    bool m_bWithBody = true;
    mu::STimeComponents m_tcStart;
    mu::STimeComponents m_tcEnd;
    std::wstring m_wsRecordingsRoot;
};

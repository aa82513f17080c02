#pragma once

#include <string>

#include "Runtime/LoggerInterfaces.h"

// The hub's logger as the protocol handlers write to it (it may be replaced while they run),
// and the rate limit of the records peers cause.
class IProtocolLog
{
public:
    // Null while no logger is set.
    virtual IXMLLogger* GetLogger() const = 0;
    // Whether a record of the source (a peer's address, or a device) may be logged now at the
    // severity; when it may, suppressed is the number of the source's records held back before it.
    virtual bool TakesPeerRecord(IBaseLogger::Severity severity, const std::string& source,
                                 unsigned int& suppressed) = 0;

protected:
    ~IProtocolLog() = default;
};

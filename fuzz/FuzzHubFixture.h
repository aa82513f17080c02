#pragma once

// Hubs for the fuzz targets that drive a connection context.

#include "FuzzCheck.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"

namespace fuzzsupport
{
// A hub whose logger takes everything.
struct SHubFixture
{
    SHubFixture() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_pHub(m_hub.Get()) {}
    testsupport::CNullLogger m_logger;
    contexttest::CHubHolder m_hub;
    CMessagingProtocolManagement* m_pHub;
};

// A hub and four loggers from the lowest severity up, one of which the input picks for the
// context, so that the paths that build log records run or not.
struct SLeveledHubFixture
{
    SLeveledHubFixture()
        : m_logger(IBaseLogger::SEV_UNDEFINED),
          m_status(IBaseLogger::SEV_STATUS),
          m_warning(IBaseLogger::SEV_WARNING),
          m_error(IBaseLogger::SEV_ERROR),
          m_vLoggers{&m_logger, &m_status, &m_warning, &m_error},
          m_hub(m_logger),
          m_pHub(m_hub.Get())
    {
    }
    testsupport::CNullLogger m_logger;
    testsupport::CNullLogger m_status;
    testsupport::CNullLogger m_warning;
    testsupport::CNullLogger m_error;
    testsupport::CNullLogger* m_vLoggers[4];
    contexttest::CHubHolder m_hub;
    CMessagingProtocolManagement* m_pHub;
};
} // namespace fuzzsupport

#pragma once

// Helpers of the logger tests: a process time zone for one scope.

#include "Support/TimeZoneScope.h"

namespace logtest
{
// Central European rules: summer time from the last Sunday of March 02:00 (a 23-hour day) to
// the last Sunday of October 03:00 (a 25-hour day). Needs no zone files.
const char* const CENTRAL_EUROPE_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

using testsupport::CTimeZoneScope;
} // namespace logtest

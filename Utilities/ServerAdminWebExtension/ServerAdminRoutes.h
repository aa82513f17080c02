#pragma once

// The two route tables of the administration site, searched in order by exact comparison of
// the path after the site prefix; null when no row has the path.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

const SGetRequestHandlerEntry* FindGetRequestHandler(const std::string& path);
const SPostRequestHandlerEntry* FindPostRequestHandler(const std::string& path);

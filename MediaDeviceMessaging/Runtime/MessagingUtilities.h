#pragma once

// The mu helper functions in one include: text, time, byte packing and files.
#include "Runtime/CharacterEncodings.h"
#include "Runtime/TextConversions.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"
#include "Runtime/BytePacking.h"
#include "Runtime/TextSearch.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/MiscLinuxSystemUsage.h"
#include "Runtime/MD5Hash.h"
#include "Runtime/SHA1Hash.h"
#include "Runtime/URLCoding.h"
#include "Runtime/ContentTypes.h"
#include "Runtime/HTTPReplyWriters.h"

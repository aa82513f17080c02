#pragma once

// Token to owned video encoder configuration.

#include "ONVIFWebExtension/OwnedRecordsMap.h"
#include "ONVIFWebExtension/VideoEncoderConfiguration.h"

class CVideoEncoderConfigsMap : public COwnedRecordsMap<SVideoEncoderConfiguration>
{
};

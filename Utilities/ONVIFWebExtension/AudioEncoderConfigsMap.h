#pragma once

// Token to owned audio encoder (or decoder) configuration.

#include "ONVIFWebExtension/AudioEncoderConfiguration.h"
#include "ONVIFWebExtension/OwnedRecordsMap.h"

class CAudioEncoderConfigsMap : public COwnedRecordsMap<SAudioEncoderConfiguration>
{
};

#pragma once

// Upper bounds of the settings whose memory the server takes on their word, from what this
// machine can hold. The pages refuse a larger value; a larger stored value is brought down at
// start.

namespace settinglimits
{
// The log records kept for the latest messages page (each a parsed record of about 2 KB): at
// most an eighth of the physical memory and never more than 1,000,000.
int MaxLogMessages();
// The recording ring (allocated whole at the next start): at most a quarter of the physical
// memory and never more than 1 GiB.
int MaxRecordingBufferBytes();
} // namespace settinglimits

#pragma once

// The check that stops a fuzz run: a failed one aborts, so the fuzzer keeps the input.

#include <cstdlib>

namespace fuzzsupport
{
inline void Check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace fuzzsupport

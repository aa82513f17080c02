#pragma once

// Runs one test of this test program in a process of its own (disabled tests included) and
// returns the last line it printed that begins with the prefix; empty when there is none.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport
{

inline std::string LineOfOwnTestProcess(const std::string& test, const char* prefix)
{
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (length <= 0)
        return std::string();
    program[length] = 0;
    std::string command =
        std::string("'") + program + "' --gtest_also_run_disabled_tests --gtest_filter=" + test;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::string();
    std::string found;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe))
        if (std::strncmp(line, prefix, std::strlen(prefix)) == 0)
            found = line;
    pclose(pipe);
    return found;
}

} // namespace testsupport

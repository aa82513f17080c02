#pragma once

// Runs the standard tools that read and write the same formats as the product (gzip, GNU
// tar, bsdtar, pngcheck, python3), so that tests check the files against real peers.

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace tooltest
{
    // Exit status of the shell command, its standard output and error in `output`.
    inline int Run(const std::string& command, std::string* output = nullptr)
    {
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return -1;
        std::string text;
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            text.append(buffer, count);
        int status = pclose(pipe);
        if (output != nullptr)
            *output = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    inline bool HasTool(const std::string& name)
    {
        return Run("command -v " + name + " >/dev/null") == 0;
    }

    // Single-quoted for the shell (test paths hold no quotes).
    inline std::string Quote(const std::string& text)
    {
        return "'" + text + "'";
    }
}

// Fails the test when a tool is missing: the test machine must have its package.
#define REQUIRE_TOOL(name, package)                                                                \
    ASSERT_TRUE(tooltest::HasTool(name)) << "the tool " << name << " is missing (Debian package " \
                                         << package << ")"

#pragma once

// A browser scenario of tests/browser/scenarios against a running server: headless Chromium
// driven by node and playwright-core inside the server's namespace. Screenshots go to the
// build tree's "browser-artifacts" folder.
//
//     TEST(ServerProgramSomething, APageInTheBrowser)
//     {
//         SServerInstance instance;
//         ... start it ...
//         EXPECT_BROWSER_SCENARIO_PASSES(instance, "some_scenario");
//     }

#include <unistd.h>

#include <string>

#include "VUZ_ServerProgram/ServerProcess.h"

namespace servertest
{

inline std::string BrowserFolder()
{
    return std::string(VUZ_TEST_SOURCE_DIR) + "/../browser";
}

// Why the browser cannot run here (empty when it can).
inline std::string BrowserMissing()
{
    if (access("/usr/bin/chromium", X_OK) != 0)
        return "chromium is not installed (Debian package chromium; scripts/test installs it)";
    if (Capture("command -v node").empty())
        return "node is not installed (Debian package nodejs; scripts/test installs it)";
    if (access((BrowserFolder() + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
        return "playwright-core is not installed in tests/browser (scripts/test runs npm ci there)";
    return std::string();
}

// The scenario's output, ending in "PASS <scenario>" when it passed. A scenario that takes inputs
// reads them from the folder given as inputFolder (its VUZ_SCENARIO_INPUT).
inline std::string RunBrowserScenario(SServerInstance& instance, const std::string& scenario,
                                      const std::string& inputFolder = std::string())
{
    std::string input = inputFolder.empty() ? std::string() : " env VUZ_SCENARIO_INPUT=" + inputFolder;
    return Capture("ip netns exec " + instance.m_ns.Name() + input + " node " + BrowserFolder() + "/run.mjs " + scenario +
                   " http://127.0.0.1:" + std::to_string(TCP_PORT) + " " + VUZ_BROWSER_ARTIFACTS_DIR + " 2>&1");
}

} // namespace servertest

#define SKIP_UNLESS_BROWSER()                                                                      \
    do                                                                                             \
    {                                                                                              \
        std::string missing = servertest::BrowserMissing();                                        \
        if (!missing.empty())                                                                      \
            GTEST_SKIP() << "browser tests skipped: " << missing;                                  \
    } while (0)

#define EXPECT_BROWSER_SCENARIO_PASSES(instance, scenario)                                         \
    do                                                                                             \
    {                                                                                              \
        std::string output = servertest::RunBrowserScenario(instance, scenario);                   \
        EXPECT_NE(std::string::npos, output.find(std::string("PASS ") + scenario)) << output;       \
    } while (0)

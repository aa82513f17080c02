// The administration site in a real browser: headless Chromium against the server in its
// namespace (tests/browser/scenarios).

#include <gtest/gtest.h>

#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

TEST(ServerProgramBrowser, TheAdministratorLogsInAndSeesTheMainMenu)
{
    SKIP_UNLESS_BROWSER();
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    EXPECT_BROWSER_SCENARIO_PASSES(instance, "admin_login");
    StopAndReadLogs(instance);
}

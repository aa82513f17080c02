// A page of the administration site far longer than a connection's write queue, read with curl
// from the real server: the search over 10,000 users answers one body of several megabytes,
// which arrives whole, as long as its header says and ending the page.

#include <gtest/gtest.h>

#include <string>

#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

// MD5 of "secret", upper-case hexadecimal: the administrator's password.
const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/admin/";
const int USERS = 10000;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(ServerProgramLongPages, TheSearchOverTenThousandUsersIsReadWhole)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    CAccessPermissionTables tables;
    tables.SetDefaultPermissions();
    for (int i = 0; i < USERS; ++i)
        tables.SetUserEntryByName(L"driver " + std::to_wstring(i), L"pw", false);
    CMediaRecorderConfiguration recorder;
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml",
                                            AdminParametersText(tables, recorder, SECRET_HASH)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    std::string jar = instance.m_folder.Path("cookies.txt");
    std::string curl = "ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 60 -b " + jar + " -c " + jar + " ";
    ASSERT_TRUE(Has(Capture(curl + "-d 'password=secret' " + BASE + "login"), "url=main_menu"));
    std::string headers = instance.m_folder.Path("headers.txt");
    std::string body = Capture(curl + "-D " + headers + " '" + BASE + "search?text=driver'");
    std::string header = instance.m_folder.ReadFile("headers.txt");
    ASSERT_TRUE(Has(header, "HTTP/1.1 200 OK")) << header;
    EXPECT_GT(body.size(), 1u << 20);
    EXPECT_TRUE(Has(header, "Content-Length: " + std::to_string(body.size()) + "\r\n")) << header;
    EXPECT_EQ("</html>", body.substr(body.size() - std::min<size_t>(body.size(), 7)));
    EXPECT_TRUE(Has(body, ">driver 0<")) << body.substr(0, 2000);
    EXPECT_TRUE(Has(body, ">driver " + std::to_string(USERS - 1) + "<"));
    // The connection serves the next request after it.
    EXPECT_TRUE(Has(Capture(curl + BASE + "main_menu"), "</html>"));
    StopAndReadLogs(instance);
}

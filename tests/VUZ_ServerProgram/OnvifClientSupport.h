#pragma once

// What the end-to-end tests of the ONVIF front share: the server's parameters for the test
// device, where the npm client lives, and readers of the client's step lines.

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VUZ_ServerProgram/ServerProcess.h"

namespace onviftest
{

const int DEVICE = 7;

// viewer may do anything with device 7; the public may only search for it (which does not
// show it to WS-Discovery probers), so players and ONVIF clients log in.
const char ONVIF_PARAMETERS[] =
    "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
    "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers>"
    "<vuz:UserPasswordTable>"
    "<vuz:UserPasswordEntry vuz:UserName=\"viewer\" vuz:Password=\"Cam3ra-pass\"/>"
    "</vuz:UserPasswordTable>"
    "<vuz:DefaultDeviceAccessPermissionsTable>"
    "<vuz:AccessPermissionEntry vuz:DeviceID=\"7\" vuz:DeviceAccessLevel=\"Searchable\"/>"
    "</vuz:DefaultDeviceAccessPermissionsTable>"
    "<vuz:UserDeviceAccessPermissionsTable>"
    "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Administrative\">"
    "<vuz:UserName>viewer</vuz:UserName><vuz:DeviceID>7</vuz:DeviceID></vuz:AccessPermissionEntry>"
    "</vuz:UserDeviceAccessPermissionsTable>"
    "</vuz:AccessPermissionTables></vuz:ServerParameters>";

inline std::string OnvifFolder()
{
    return std::string(VUZ_TEST_SOURCE_DIR) + "/../onvif";
}

// Why the npm client cannot run here, or empty.
inline std::string MissingClient()
{
    if (servertest::Capture("command -v node").empty())
        return "node is not installed (Debian package nodejs; scripts/test installs it)";
    if (access((OnvifFolder() + "/node_modules/onvif/package.json").c_str(), R_OK) != 0)
        return "the npm onvif package is not installed in tests/onvif (scripts/test installs it)";
    return "";
}

inline bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The line of the client's output for the step.
inline std::string StepLine(const std::string& output, const std::string& step)
{
    size_t at = output.find(step + " ");
    while (at != std::string::npos && at != 0 && output[at - 1] != '\n')
        at = output.find(step + " ", at + 1);
    if (at == std::string::npos)
        return "";
    return output.substr(at, output.find('\n', at) - at);
}

// The text after "<step> " on the step's line.
inline std::string StepValue(const std::string& output, const std::string& step)
{
    std::string line = StepLine(output, step);
    return line.size() > step.size() + 1 ? line.substr(step.size() + 1) : std::string();
}

// xmllint's verdict on one file: empty when well-formed.
inline std::string XmlLint(const std::string& path)
{
    return servertest::Capture("xmllint --noout '" + path + "' 2>&1");
}

inline std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

} // namespace onviftest

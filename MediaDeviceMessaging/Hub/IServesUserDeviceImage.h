#pragma once

// Where a monitor finds a user's marker image for a device: the hub asks when it introduces a
// device to a user's monitor, and announces the address when there is one.

#include <string>

class IServesUserDeviceImage
{
public:
    // The address of the user's image for the device (a URL path with its query); false, the
    // URL left alone, when the user has no image for it.
    virtual bool GetUserDeviceImageURL(int device, const std::wstring& user, std::string& url) = 0;

protected:
    ~IServesUserDeviceImage() = default;
};

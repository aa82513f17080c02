#pragma once

// The server's four web extensions as the program entry holds them: the administration site,
// the device web-interface pass-through, the user web area and the ONVIF front. They are
// created together in that order, held the same way, and let go of together, in reverse
// order, at one point of the shutdown (after the hub has released its resources).

#include <memory>
#include <type_traits>

#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/AdministratorSessionCheck.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "UserAreaWebExtension/DeviceInterfaceWebExtension.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

class CMessagingProtocolManagement;

class CServerWebExtensions
{
public:
    CServerWebExtensions();
    ~CServerWebExtensions();

    CServerWebExtensions(const CServerWebExtensions&) = delete;
    CServerWebExtensions& operator=(const CServerWebExtensions&) = delete;

    // Null after Release.
    CServerAdminWebExtension* GetAdministration() const { return m_upAdministration.get(); }
    CDeviceInterfaceWebExtension* GetDeviceInterface() const { return m_upDeviceInterface.get(); }
    CUserAreaWebExtension* GetUserArea() const { return m_upUserArea.get(); }
    CONVIFWebExtension* GetOnvif() const { return m_upOnvif.get(); }

    // The administration site as a web extension, then the in-process monitors after the
    // recorders (administration, device interface, ONVIF, each gets its identifier there),
    // then the other web extensions that serve pages.
    void RegisterWith(CMessagingProtocolManagement& hub);

    // Lets go of the four in reverse order of creation: the program's reference on a counted
    // extension (the hub may still hold one a while), the object itself otherwise.
    void Release();

private:
    // How the program lets go of one extension it created.
    template <class T>
    struct SRelease
    {
        void operator()(T* extension) const
        {
            if constexpr (std::is_base_of<ISticky, T>::value)
                extension->Release();
            else
                delete extension;
        }
    };
    template <class T>
    using TExtensionPtr = std::unique_ptr<T, SRelease<T>>;

    // A counted extension is created with the program's reference taken.
    template <class T>
    static TExtensionPtr<T> Create()
    {
        if constexpr (std::is_base_of<ISticky, T>::value)
        {
            T* extension = new AutoDeleteThreadObjectImpl<T>();
            extension->AddRef();
            return TExtensionPtr<T>(extension);
        }
        else
            return TExtensionPtr<T>(new T());
    }

    TExtensionPtr<CServerAdminWebExtension> m_upAdministration;
    TExtensionPtr<CDeviceInterfaceWebExtension> m_upDeviceInterface;
    TExtensionPtr<CUserAreaWebExtension> m_upUserArea;
    TExtensionPtr<CONVIFWebExtension> m_upOnvif;
    // The hub's administrator check, by the administration site's sessions.
    std::unique_ptr<CAdministratorSessionCheck> m_upAdministratorCheck;
};

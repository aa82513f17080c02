#pragma once

// The user area's device image pages: the image itself, the list of the user's devices with
// their images, the new-image page with its parameters form and preview, and the pages that
// store a drawn or uploaded image or delete one. The pages that store or delete need the
// session's request token (CUserAreaWebExtension::GetRequestToken).

#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IWebServerExtContext;

// The largest side of an uploaded image that is kept (pixels).
const int kMaxUploadedImageSide = 4096;

// The bytes are a PNG file: its signature and a whole, well-formed IHDR chunk (checked CRC,
// width and height from 1 to kMaxUploadedImageSide, a valid bit depth for the colour type).
bool IsPNGImage(const void* data, int length);

// Images are kept only for the devices the user may see (at least "Location Aware"): for any
// other device the request is answered 403, logged, and true is returned.
bool RefuseImageOfUnseenDevice(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                               IWebServerExtContext* context, const std::string& path, int device);

bool GetDeviceImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    bool withBody);
bool DeviceImages(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                  const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool DeleteImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                 const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool SetExternalDeviceImageFile(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                                IWebServerExtContext* context, const std::string& path,
                                const CURLParamsMap& parameters, const void* body, int length);

// The pages that draw marker images with the builders of a fresh CImageBuildBank.
bool NewImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
              const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool ImageParametersTable(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          bool withBody);
bool DrawImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
               const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool SetDeviceImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                    const std::string& path, const CURLParamsMap& parameters, bool withBody);

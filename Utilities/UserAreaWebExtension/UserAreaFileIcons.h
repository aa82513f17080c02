#pragma once

// The icons of the user area's files browser, embedded in the program and sent as they are
// (cacheable): a folder, the way back up, a compressed file and a TAR archive. The archive
// icon is a PNG image under its ".gif" name and is sent as "image/png".

#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IWebServerExtContext;

bool FolderImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                 const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool BackImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
               const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool CompressedFileImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                         bool withBody);
bool TarFileImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                  const std::string& path, const CURLParamsMap& parameters, bool withBody);

/*
 * Answers requests for the files browser's icons with images embedded in the program; each handler
 * names its image and content type, and SendIcon writes the reply or a 404 page.
 */
#include "UserAreaWebExtension/UserAreaFileIcons.h"

#include "Connections/HTTPReplyWriters.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "UserAreaWebExtension/UserAreaEmbeddedFiles.h"

namespace
{
bool SendIcon(IWebServerExtContext* context, const SUserAreaEmbeddedFile& icon, const char* contentType)
{
    // A build without the file.
    if (!icon.m_pData || icon.m_iSize <= 0)
        return WriteHTMLStatusError(context, 404, "Not Found", "File not found");
    // The true marks the icon as cacheable, unlike the export pages' changing replies, which pass
    // false.
    return mu::WriteHttpContent(200, "OK", contentType, true, icon.m_pData, icon.m_iSize, context);
}
} // namespace

bool FolderImage(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context, const std::string&,
                 const CURLParamsMap&, bool)
{
    return SendIcon(context, g_sUserAreaFolderIcon, "image/gif");
}

bool BackImage(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context, const std::string&,
               const CURLParamsMap&, bool)
{
    return SendIcon(context, g_sUserAreaBackIcon, "image/gif");
}

bool CompressedFileImage(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                         const std::string&, const CURLParamsMap&, bool)
{
    return SendIcon(context, g_sUserAreaCompressedFileIcon, "image/gif");
}

// The content type follows the embedded bytes, a PNG image here, so replacing the image with
// another format means changing the type too.
bool TarFileImage(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                  const std::string&, const CURLParamsMap&, bool)
{
    return SendIcon(context, g_sUserAreaTarIcon, "image/png");
}

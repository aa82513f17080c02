#pragma once

// The files the user web area serves from the program itself: its monitor page with its style
// sheet, the files browser's icons (web/images), and the browser libraries with the tree theme,
// embedded at build time from the node packages installed under web/node_modules. A file the build could not find has no bytes.

struct SUserAreaEmbeddedFile
{
    const unsigned char* m_pData;
    int m_iSize;
};

extern const SUserAreaEmbeddedFile g_sUserAreaInteractiveCss;
extern const SUserAreaEmbeddedFile g_sUserAreaInteractiveHtml;
extern const SUserAreaEmbeddedFile g_sUserAreaJQuery;
extern const SUserAreaEmbeddedFile g_sUserAreaJsTree;
extern const SUserAreaEmbeddedFile g_sUserAreaJQueryCookie;
extern const SUserAreaEmbeddedFile g_sUserAreaTreeStyles;
extern const SUserAreaEmbeddedFile g_sUserAreaTree32px;
extern const SUserAreaEmbeddedFile g_sUserAreaTree40px;
extern const SUserAreaEmbeddedFile g_sUserAreaThrobber;
extern const SUserAreaEmbeddedFile g_sUserAreaFolderIcon;
extern const SUserAreaEmbeddedFile g_sUserAreaBackIcon;
extern const SUserAreaEmbeddedFile g_sUserAreaCompressedFileIcon;
extern const SUserAreaEmbeddedFile g_sUserAreaTarIcon;

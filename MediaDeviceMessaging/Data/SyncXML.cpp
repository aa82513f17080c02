/*
 * Defines the namespace URI shared by the record bindings.
 */
#include "Data/SyncXML.h"

const wchar_t g_wszProductNamespaceURI[] = L"http://www.zededer.com/vuz";

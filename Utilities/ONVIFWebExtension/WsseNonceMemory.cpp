#include "ONVIFWebExtension/WsseNonceMemory.h"

CWsseNonceMemory::CWsseNonceMemory(size_t capacity) : m_uCapacity(capacity ? capacity : 1) {}
bool CWsseNonceMemory::Remember(const std::string&, long long) { return false; }
size_t CWsseNonceMemory::GetCount() const { return 0; }

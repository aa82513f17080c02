#pragma once

// The login of a monitor: a user name and a password (XML message type 9, element
// "vuz:MonitorIdentification" with the children "vuz:UserName" and "vuz:Password").
//
// The record carries what the peer sent and checks nothing beyond its own format; the hub
// checks the identity against its access tables. The password is never logged.

#include <string>

#include "Data/XMLAble.h"

class CEasyXMLNode;

class CMonitorIdentification : public IXMLAble
{
public:
    CMonitorIdentification();
    CMonitorIdentification(const CMonitorIdentification&) = default;
    CMonitorIdentification& operator=(const CMonitorIdentification&) = default;
    virtual ~CMonitorIdentification();

    // IXMLAble: always appends the element and writes both children, also when empty.
    void ToXML(CEasyXMLNode& parent) override;
    // An absent child leaves its text as it was.
    void FromXML(CEasyXMLNode& element) override;
    // No binary data: returns 0 and leaves *data untouched.
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // "vuz:UserName" then "vuz:Password", each as the text of a child element.
    void SyncXML(CEasyXMLNode& element, bool bSave);

    // Both texts equal, character by character (case-sensitive).
    bool operator==(const CMonitorIdentification& other) const;
    bool operator!=(const CMonitorIdentification& other) const { return !(*this == other); }

    // Replaces params by "username=<name>" and, when withPassword is set and the password is
    // not empty, "&password=<password>"; both URL-encoded UTF-8, without a leading separator.
    // False, with params untouched, when the user name is empty (or encodes to nothing).
    bool GetDefaultURLParams(std::string& params, bool withPassword) const;

    std::wstring m_wsUserName;
    std::wstring m_wsPassword; // as sent by the peer; never logged
};

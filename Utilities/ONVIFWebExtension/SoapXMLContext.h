#pragma once

// The SOAP context of one ONVIF request or reply: the table of namespace prefixes in force in
// the document, the parts of a request envelope (body, operation, WS-Addressing message
// identifier and action, WS-Security user) and the credential checks. Made on the stack for
// one document and dropped with it; it belongs to the thread that made it.
//
// A request is read by namespace: an element counts by its local name and the namespace URI
// its prefix resolves to, whatever prefixes the client chose. Replies are written with the
// prefixes of the table (the defaults for the HTTP services).

#include <string>

#include "Data/EasyXML.h"
#include "Runtime/LoggerInterfaces.h"

class CLoginFailureLimiter;
class CMessagingProtocolManagement;
class CWsseNonceMemory;
class CXMLLogMessage;

struct SSoapXMLContext
{
    // The namespaces the front reads and writes.
    static const wchar_t WSA_URI[];      // WS-Addressing 1.0
    static const wchar_t DIS_URI[];      // WS-Discovery, April 2005
    static const wchar_t ENV_URI[];      // SOAP 1.2 envelope
    static const wchar_t DEV_URI[];      // ONVIF device service
    static const wchar_t MEDI_URI[];     // ONVIF media service
    static const wchar_t PTZ_URI[];      // ONVIF PTZ service
    static const wchar_t DIO_URI[];      // ONVIF device IO service
    static const wchar_t WSSE_URI[];     // WS-Security 1.0 extension
    static const wchar_t WSE_URI[];      // WS-Security 1.0 utility
    static const wchar_t SCH_URI[];      // ONVIF schema
    static const wchar_t NET_URI[];      // ONVIF network (discovery types)
    static const wchar_t REC_URI[];      // ONVIF recording service
    static const wchar_t TER_URI[];      // ONVIF error codes
    // The UsernameToken profile's password types.
    static const wchar_t PASSWORD_TEXT_TYPE[];
    static const wchar_t PASSWORD_DIGEST_TYPE[];

    SSoapXMLContext(CMessagingProtocolManagement* pmpmProtocol, IXMLLogger* pxlLogger);
    SSoapXMLContext(const SSoapXMLContext& other) = default;
    SSoapXMLContext& operator=(const SSoapXMLContext& other) = default;

    // Digest tokens are accepted only with a nonce memory (not owned); without one they are
    // refused.
    void SetNonceMemory(CWsseNonceMemory* memory) { m_pwnmNonces = memory; }
    // The caller's address: the hub's login-failure limiter counts the failures of the
    // credentials per user and per address, and the nonce memory bounds each address's tokens.
    void SetRemoteAddress(const std::string& address) { m_sRemoteAddress = address; }

    // Reset: every pair gets its default prefix and URI. Otherwise a pair without a URI gets
    // both defaults and a pair with a URI but no prefix gets the default prefix, so that a
    // reply keeps the namespace versions the client used. The response prefix becomes "par:".
    void SetDefault(bool bReset);
    // Takes over the prefixes the document declares (the first matching service decides).
    void UpdatePrefixes(CEasyXML& document);
    // Reads a request envelope; false when the document is not a SOAP 1.2 envelope with a
    // body, or has neither a header nor an operation.
    bool FromXML(CEasyXML& document);
    // A reply envelope (Envelope, empty Header, Body) in an empty document.
    void Create(CEasyXML& document);
    // A WS-Security UsernameToken (text or digest password) checked against the users. A user
    // held by the hub's login-failure limiter is refused unchecked; a wrong password or an
    // unknown user counts as a failed login. A digest token is taken once (by its digest).
    bool AcceptUser(CEasyXMLNode& security, std::wstring& user);
    // An HTTP Authorization header value checked against the users as the hub checks it:
    // Basic, or Digest answering the server's challenge for the host and the request target,
    // each Digest answer (nonce, count and client nonce) taken once. A user held by the
    // login-failure limiter is refused unchecked. The hub reads the header of every request
    // before the web extensions and counts its failure there, so it is not counted again here.
    bool AcceptUser(const char* authorization, const char* method, const char* host, const char* target,
                    std::wstring& user);
    // The namespace table as log parameters.
    void AppendStateToLog(CXMLLogMessage& record) const;

    static bool IsDiscoveryURI(const std::wstring& uri);
    static bool IsDeviceURI(const std::wstring& uri);
    static bool IsMediaURI(const std::wstring& uri);
    static bool IsPTZURI(const std::wstring& uri);
    // Either spelling of the device IO namespace ("deviceIO" or "deviceio").
    static bool IsDevIOURI(const std::wstring& uri);
    // The namespace to answer a request of that namespace in: the standard device IO one for
    // either spelling, else the same.
    static std::wstring AnswerURI(const std::wstring& uri);

    // Unix seconds of an xsd:dateTime text (UTC "Z", an offset, or no zone taken as UTC;
    // fractions ignored); false when it is not one.
    static bool ParseDateTime(const std::wstring& text, long long& seconds);

    CMessagingProtocolManagement* m_pmpmProtocol;
    IXMLLogger* m_pxlLogger;
    CEasyXMLNode m_xnBody;
    CEasyXMLNode m_xnRequest;
    std::wstring m_wstrWsaPrefix, m_wstrWsaURI;
    std::wstring m_wstrDisPrefix, m_wstrDisURI;
    std::wstring m_wstrEnvPrefix, m_wstrEnvURI;
    std::wstring m_wstrDevPrefix, m_wstrDevURI;
    std::wstring m_wstrMediPrefix, m_wstrMediURI;
    std::wstring m_wstrPtzPrefix, m_wstrPtzURI;
    std::wstring m_wstrDioPrefix, m_wstrDioURI;
    std::wstring m_wstrWssePrefix, m_wstrWsseURI;
    std::wstring m_wstrWsePrefix, m_wstrWseURI;
    std::wstring m_wstrSchPrefix, m_wstrSchURI;
    std::wstring m_wstrNetPrefix, m_wstrNetURI;
    std::wstring m_wstrRecPrefix, m_wstrRecURI;
    std::wstring m_wstrAction;
    std::wstring m_wstrMessageID;
    std::wstring m_wstrUser;
    std::wstring m_wstrOperation;
    std::wstring m_wstrOperationNS;
    std::wstring m_wstrResponsePrefix;
    bool m_bUserAccepted;
    bool m_bXMLHeader;
    // The request carried a WS-Security UsernameToken with a user name (accepted or not).
    bool m_bHasUsernameToken;
    CWsseNonceMemory* m_pwnmNonces;
    std::string m_sRemoteAddress;

private:
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    void LogUser(const wchar_t* text, const std::wstring& user) const;
    // A record a caller can repeat at will: bounded per address by the hub's peer records
    // unless limited is false; with the token's Created text when given.
    void LogPeerUser(const wchar_t* text, const std::wstring& user, bool limited = true,
                     const std::wstring* created = nullptr) const;
    CLoginFailureLimiter* GetLoginFailureLimiter() const;
    // The user is held by the limiter now: logged, true.
    bool IsHeld(CLoginFailureLimiter* limiter, const std::wstring& user, unsigned long long now) const;
    // A failed login of the user from the caller's address; the block it starts is logged.
    void CountFailure(CLoginFailureLimiter* limiter, const std::wstring& user, unsigned long long now) const;
    // Remembers an accepted token; false (logged, with the token's Created text when given)
    // when it is a replay or its share is full.
    bool RememberToken(const std::wstring& user, const std::string& key, long long expiry, long long now,
                       const wchar_t* replayText, const std::wstring* created = nullptr) const;
};

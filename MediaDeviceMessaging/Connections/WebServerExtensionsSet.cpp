#include "Connections/WebServerExtensionsSet.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtContextImpl.h"
#include "Connections/WebServerExtension.h"
#include "Runtime/Sticky.h"

void CWebServerExtensionsSet::RegisterExtension(IWebServerExtension* extension)
{
    if (extension)
        m_setExtensions.insert(extension);
}

template <class TOffer>
bool CWebServerExtensionsSet::Dispatch(CMessagingConnnectionContext* connection, TOffer offer)
{
    // Without extensions no context object is needed: nobody would answer.
    if (!connection || m_setExtensions.empty())
        return false;
    CStickyScope scope;
    CWebServerExtContextImpl* context = m_wcmContexts.FindOrAdd(connection, &scope);
    if (!context)
        return false;
    // A new request's answer replaces a body still being written, under its own rules.
    context->DropReplyBody();
    context->AllowFraming();
    if (IWebServerExtension* remembered = context->GetRememberedExtension())
    {
        if (offer(remembered, context))
            return true;
    }
    for (IWebServerExtension* candidate : m_setExtensions)
    {
        // Set first, so that the candidate reaches its own private-data slot.
        context->SetRememberedExtension(candidate);
        if (offer(candidate, context))
            return true;
    }
    context->SetRememberedExtension(nullptr);
    return false;
}

bool CWebServerExtensionsSet::Get(CMessagingConnnectionContext* connection, const char* url, bool withBody)
{
    return Dispatch(connection, [&](IWebServerExtension* extension, IWebServerExtContext* context) {
        return extension->Get(context, url, withBody);
    });
}

bool CWebServerExtensionsSet::Post(CMessagingConnnectionContext* connection, const char* url, const void* body,
                                   int length)
{
    return Dispatch(connection, [&](IWebServerExtension* extension, IWebServerExtContext* context) {
        return extension->Post(context, url, body, length);
    });
}

bool CWebServerExtensionsSet::AcceptLargePostContent(CMessagingConnnectionContext* connection, const char* url,
                                                     int length)
{
    return Dispatch(connection, [&](IWebServerExtension* extension, IWebServerExtContext* context) {
        return extension->AcceptLargePostContent(context, url, length);
    });
}

void CWebServerExtensionsSet::ContinueWriteReliableBuffer(CMessagingConnnectionContext* connection)
{
    // A connection without a context object has no remembered extension: nothing to do.
    CStickyScope scope;
    CWebServerExtContextImpl* context = m_wcmContexts.Find(connection, scope);
    if (!context)
        return;
    // A long answer's body goes on before anything the extension streams.
    if (context->ContinueReplyBody())
        return;
    if (IWebServerExtension* remembered = context->GetRememberedExtension())
        remembered->ContinueWriteReliableBuffer(context);
}

void CWebServerExtensionsSet::ClientDisconnected(CMessagingConnnectionContext* connection)
{
    m_wcmContexts.Remove(connection);
}

/*
 * Keeps one counted reference on the connection's unfinished answer, beside the user and login
 * cookie of the current request, and gives each up when its time ends.
 */
#include "UserAreaWebExtension/UserAreaSessionContext.h"

#include "Connections/WSUploadAgent.h"
#include "Runtime/SecretText.h"
#include "Runtime/Sticky.h"

CUserAreaSessionContext::~CUserAreaSessionContext()
{
    SetFileUploadAgent(nullptr);
}

void CUserAreaSessionContext::EndRequest()
{
    m_wsUserName.clear();
    mu::WipeText(m_sLoginCookie);
    m_sLoginCookie.clear();
}

void CUserAreaSessionContext::Reset()
{
    EndRequest();
    IWSUploadAgent* agent = m_piuaFileUploadAgent;
    m_piuaFileUploadAgent = nullptr;
    if (agent)
        agent->Release();
}

void CUserAreaSessionContext::SetFileUploadAgent(IWSUploadAgent* agent)
{
    IWSUploadAgent* old = m_piuaFileUploadAgent;
    // Setting the agent already held must change nothing: going on would close the very answer
    // that is to be kept.
    if (old == agent)
        return;
    if (old)
        old->Close();
    if (agent)
        agent->AddRef();
    m_piuaFileUploadAgent = agent;
    if (old)
        old->Release();
}

IWSUploadAgent* CUserAreaSessionContext::GetFileUploadAgent(CStickyScope& scope)
{
    if (m_piuaFileUploadAgent)
        scope.Assign(m_piuaFileUploadAgent);
    return m_piuaFileUploadAgent;
}

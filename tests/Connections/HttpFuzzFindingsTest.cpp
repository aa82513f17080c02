// Inputs that fuzzing of the HTTP readers found wrong, each as a row of the behaviour it broke.
#include <gtest/gtest.h>

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;

namespace
{

class HttpFuzzFindings : public ::testing::Test
{
protected:
    HttpFuzzFindings() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

// The query's parameters are URL-decoded before they are read, so a name that decodes to
// "password" is the password and is hidden from the title too.
TEST_F(HttpFuzzFindings, APasswordSpelledWithEscapesNeverBecomesTheTitle)
{
    struct SCase
    {
        const char* m_pszTarget;
        const wchar_t* m_pwszTitle;
    };
    const SCase cases[] = {
        {"/page?username=bob&pass%77ord=s3cret", L"/page?username=bob&pass%77ord=***"},
        {"/page?%70assword=s3cret&x=1", L"/page?%70assword=***&x=1"},
        {"/page?PASSWORD=s3cret&x=1", L"/page?PASSWORD=s3cret&x=1"},
        {"/page?x=1&password=a&password=b", L"/page?x=1&password=***&password=***"},
        // Without a query there are no parameters: the path is the path.
        {"/aftr=alice&password=secret&hx=1", L"/aftr=alice&password=secret&hx=1"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszTarget);
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed(std::string("GET ") + c.m_pszTarget + " HTTP/1.1\r\n"));
        EXPECT_EQ(c.m_pwszTitle, harness->GetTitle());
    }
}

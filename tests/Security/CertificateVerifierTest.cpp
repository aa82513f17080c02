#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "Security/CertificateVerifier.h"
#include "Security/DEREncoding.h"
#include "Support/TLSTestSupport.h"

using namespace tlstest;

namespace
{

// Certificates made by the openssl command once per run in a folder of their own: a
// trusted end certificate (no authority) and a certificate for "localhost" signed with its
// key; a root, an intermediate it made that may make no further authority, a certificate
// for "localhost" from that intermediate, one more authority it made anyway, and a
// certificate for "localhost" from the last.
struct SChainFiles
{
    std::string m_sFolder;
    bool m_bReady = false;

    static SChainFiles& Get()
    {
        static SChainFiles files;
        return files;
    }
    std::string Path(const char* name) const { return m_sFolder + "/" + name; }
    std::vector<std::uint8_t> DER(const char* name) const
    {
        auto blocks = mu::PEMDecodeAll(ReadText(Path(name)), "CERTIFICATE");
        return blocks.empty() ? std::vector<std::uint8_t>() : blocks[0];
    }
    ~SChainFiles()
    {
        if (!m_sFolder.empty())
            Run("rm -rf " + m_sFolder);
    }

private:
    SChainFiles()
    {
        char pattern[] = "/tmp/vuz_chain_XXXXXX";
        if (!mkdtemp(pattern))
            return;
        m_sFolder = pattern;
        const std::string d = m_sFolder + "/";
        const std::string q = " >/dev/null 2>&1";
        // Signs <name>.csr with <issuer> under the extensions given, into <name>.pem.
        auto sign = [&](const std::string& name, const std::string& issuer, const std::string& ext) {
            return Run("printf '" + ext + "\\n' > " + d + name + ".ext") == 0 &&
                   Run("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer +
                       ".key -set_serial " + std::to_string(name.size() * 7 + name[0]) +
                       " -days 30 -sha256 -extfile " + d + name + ".ext -out " + d + name + ".pem" + q) == 0;
        };
        auto request = [&](const std::string& name, const std::string& subject) {
            return Run("openssl req -new -newkey rsa:2048 -nodes -subj " + subject + " -keyout " + d + name +
                       ".key -out " + d + name + ".csr" + q) == 0;
        };
        m_bReady =
            Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=pinned.example -keyout " + d +
                "pinned.key -out " + d + "pinned.pem -addext basicConstraints=critical,CA:FALSE" +
                " -addext subjectAltName=DNS:pinned.example" + q) == 0 &&
            request("bypinned", "/CN=localhost") &&
            sign("bypinned", "pinned", "subjectAltName=DNS:localhost") &&
            Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=Chain-Root -keyout " + d +
                "root.key -out " + d + "root.pem -addext basicConstraints=critical,CA:TRUE" + q) == 0 &&
            request("inter", "/CN=Chain-Intermediate") &&
            sign("inter", "root", "basicConstraints=critical,CA:TRUE,pathlen:0") && request("sub", "/CN=Chain-Sub") &&
            sign("sub", "inter", "basicConstraints=critical,CA:TRUE") && request("leaf", "/CN=localhost") &&
            sign("leaf", "sub", "subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE") &&
            request("direct", "/CN=localhost") &&
            sign("direct", "inter", "subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE");
    }
};

class CertificateVerifierTest : public ::testing::Test
{
protected:
    void TearDown() override { CCertificateVerifier::Get().SetTrustedCAFile(""); }
};

// A trusted certificate vouches for what it is; only an authority vouches for others.
TEST_F(CertificateVerifierTest, OnlyAuthoritiesVouchForOtherCertificates)
{
    SChainFiles& files = SChainFiles::Get();
    ASSERT_TRUE(files.m_bReady);
    struct SCase
    {
        const char* m_pszName;
        const char* m_pszTrusted;
        std::vector<const char*> m_vChain;
        const char* m_pszHost;
        bool m_bAccepted;
    };
    const SCase cases[] = {
        {"trusted end certificate itself", "pinned.pem", {"pinned.pem"}, "pinned.example", true},
        {"signed by a trusted end certificate", "pinned.pem", {"bypinned.pem", "pinned.pem"}, "localhost", false},
        {"signed by the intermediate", "root.pem", {"direct.pem", "inter.pem"}, "localhost", true},
        {"authority below one that may make none", "root.pem", {"leaf.pem", "sub.pem", "inter.pem"}, "localhost",
         false},
    };
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(files.Path(c.m_pszTrusted)));
        std::vector<std::vector<std::uint8_t>> chain;
        for (const char* name : c.m_vChain)
            chain.push_back(files.DER(name));
        std::string error;
        EXPECT_EQ(c.m_bAccepted, CCertificateVerifier::Get().Verify(chain, c.m_pszHost, now, error)) << error;
    }
}

} // namespace

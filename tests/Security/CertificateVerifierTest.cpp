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

// A folder of its own for keys and certificates made by the openssl command, removed at exit.
class CCertificateFolder
{
public:
    bool m_bReady = false;

    CCertificateFolder(const CCertificateFolder&) = delete;
    CCertificateFolder& operator=(const CCertificateFolder&) = delete;

    std::string Path(const std::string& name) const { return m_sFolder + "/" + name; }
    std::vector<std::uint8_t> DER(const std::string& name) const
    {
        auto blocks = mu::PEMDecodeAll(ReadText(Path(name)), "CERTIFICATE");
        return blocks.empty() ? std::vector<std::uint8_t>() : blocks[0];
    }
    // The certificates <name>.pem in the order given.
    std::vector<std::vector<std::uint8_t>> Chain(const std::vector<std::string>& names) const
    {
        std::vector<std::vector<std::uint8_t>> chain;
        for (const std::string& name : names)
            chain.push_back(DER(name + ".pem"));
        return chain;
    }

protected:
    CCertificateFolder()
    {
        char pattern[] = "/tmp/vuz_chain_XXXXXX";
        if (mkdtemp(pattern))
            m_sFolder = pattern;
    }
    ~CCertificateFolder()
    {
        if (!m_sFolder.empty())
            Run("rm -rf " + m_sFolder);
    }

    // A new key <name>.key and its request <name>.csr for the subject.
    bool Request(const std::string& name, const std::string& subject)
    {
        return !m_sFolder.empty() && Run("openssl req -new -newkey rsa:2048 -nodes -subj " + subject + " -keyout " +
                                         Prefix(name) + ".key -out " + Prefix(name) + ".csr" + Quiet()) == 0;
    }
    // Signs <name>.csr with <issuer> under the extensions given (lines parted by \n for printf)
    // into <name>.pem, valid for 30 days from now.
    bool Sign(const std::string& name, const std::string& issuer, const std::string& ext)
    {
        return WriteExtensions(name, ext) &&
               Run("openssl x509 -req -in " + Prefix(name) + ".csr -CA " + Prefix(issuer) + ".pem -CAkey " +
                   Prefix(issuer) + ".key -set_serial " + std::to_string(++m_iSerial) + " -days 30 -sha256 -extfile " +
                   Prefix(name) + ".ext -out " + Prefix(name) + ".pem" + Quiet()) == 0;
    }
    // As Sign, valid from one time to the other (YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ, UTC); an
    // empty issuer signs the request with its own key.
    bool SignDated(const std::string& name, const std::string& issuer, const std::string& ext,
                   const std::string& from, const std::string& until)
    {
        const std::string config = Prefix("ca.cnf");
        if (!m_bAuthorityFiles)
            m_bAuthorityFiles =
                Run("printf '[ca]\\ndefault_ca=dated\\n[dated]\\ndatabase=" + Prefix("index.txt") +
                    "\\nnew_certs_dir=" + m_sFolder + "\\nserial=" + Prefix("serial") +
                    "\\ndefault_md=sha256\\npolicy=any\\nunique_subject=no\\n[any]\\ncommonName=supplied\\n' > " +
                    config + " && : > " + Prefix("index.txt") + " && echo 1000 > " + Prefix("serial")) == 0;
        const std::string signer =
            issuer.empty() ? " -selfsign -keyfile " + Prefix(name) + ".key"
                           : " -cert " + Prefix(issuer) + ".pem -keyfile " + Prefix(issuer) + ".key";
        return m_bAuthorityFiles && WriteExtensions(name, ext) &&
               Run("openssl ca -batch -notext -config " + config + signer + " -in " + Prefix(name) +
                   ".csr -startdate " + from + " -enddate " + until + " -extfile " + Prefix(name) + ".ext -out " +
                   Prefix(name) + ".pem" + Quiet()) == 0;
    }
    std::string Prefix(const std::string& name) const { return m_sFolder + "/" + name; }
    static std::string Quiet() { return " >/dev/null 2>&1"; }

private:
    bool WriteExtensions(const std::string& name, const std::string& ext)
    {
        return Run("printf '" + ext + "\\n' > " + Prefix(name) + ".ext") == 0;
    }

    std::string m_sFolder;
    int m_iSerial = 0;
    bool m_bAuthorityFiles = false;
};

// A trusted end certificate (no authority) and a certificate for "localhost" signed with its
// key; a root, an intermediate it made that may make no further authority, a certificate
// for "localhost" from that intermediate, one more authority it made anyway, and a
// certificate for "localhost" from the last.
struct SChainFiles : CCertificateFolder
{
    static SChainFiles& Get()
    {
        static SChainFiles files;
        return files;
    }

private:
    SChainFiles()
    {
        m_bReady =
            Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=pinned.example -keyout " +
                Prefix("pinned.key") + " -out " + Prefix("pinned.pem") +
                " -addext basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:pinned.example" + Quiet()) ==
                0 &&
            Request("bypinned", "/CN=localhost") && Sign("bypinned", "pinned", "subjectAltName=DNS:localhost") &&
            Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=Chain-Root -keyout " +
                Prefix("root.key") + " -out " + Prefix("root.pem") + " -addext basicConstraints=critical,CA:TRUE" +
                Quiet()) == 0 &&
            Request("inter", "/CN=Chain-Intermediate") &&
            Sign("inter", "root", "basicConstraints=critical,CA:TRUE,pathlen:0") && Request("sub", "/CN=Chain-Sub") &&
            Sign("sub", "inter", "basicConstraints=critical,CA:TRUE") && Request("leaf", "/CN=localhost") &&
            Sign("leaf", "sub", "subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE") &&
            Request("direct", "/CN=localhost") &&
            Sign("direct", "inter", "subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE");
    }
};

// The validity times of SDatedFiles, in seconds since 1970.
constexpr long long kServerFrom = 1893553445LL;        // 2030-01-02 03:04:05 UTC
constexpr long long kServerUntil = 2538202150LL;       // 2050-06-07 08:09:10 UTC
constexpr long long kIntermediateFrom = 2056597567LL;  // 2035-03-04 05:06:07 UTC
constexpr long long kIntermediateUntil = 2388654733LL; // 2045-09-10 11:12:13 UTC

// Certificates with fixed validity: a root valid this century; from it a certificate for
// "localhost" valid from kServerFrom to kServerUntil, and an intermediate valid from
// kIntermediateFrom to kIntermediateUntil that signed a second one for "localhost" with the
// server's times, which enclose its own.
struct SDatedFiles : CCertificateFolder
{
    static SDatedFiles& Get()
    {
        static SDatedFiles files;
        return files;
    }

private:
    SDatedFiles()
    {
        const std::string server = "subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE";
        const std::string authority = "basicConstraints=critical,CA:TRUE";
        m_bReady = Request("root", "/CN=Dated-Root") &&
                   SignDated("root", "", authority, "20000101000000Z", "20991231235959Z") &&
                   Request("server", "/CN=localhost") &&
                   SignDated("server", "root", server, "300102030405Z", "20500607080910Z") &&
                   Request("inter", "/CN=Dated-Intermediate") &&
                   SignDated("inter", "root", authority, "350304050607Z", "450910111213Z") &&
                   Request("below", "/CN=localhost") &&
                   SignDated("below", "inter", server, "300102030405Z", "20500607080910Z");
    }
};

// The most certificates a chain may have below the trusted authority.
constexpr int kChainLimit = 10;

// A root, authorities link1 (from the root) to link<kChainLimit> each made by the one
// before, and certificates for "localhost": end<n> from link<n>, for the last two links.
struct SLongChainFiles : CCertificateFolder
{
    static SLongChainFiles& Get()
    {
        static SLongChainFiles files;
        return files;
    }
    // end<links> followed by link<links> down to link1.
    std::vector<std::vector<std::uint8_t>> ChainBelow(int links) const
    {
        std::vector<std::string> names{"end" + std::to_string(links)};
        for (int i = links; i >= 1; --i)
            names.push_back("link" + std::to_string(i));
        return Chain(names);
    }

private:
    SLongChainFiles()
    {
        m_bReady = Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=Long-Root -keyout " +
                       Prefix("root.key") + " -out " + Prefix("root.pem") +
                       " -addext basicConstraints=critical,CA:TRUE" + Quiet()) == 0;
        std::string issuer = "root";
        for (int i = 1; i <= kChainLimit && m_bReady; ++i)
        {
            const std::string link = "link" + std::to_string(i);
            m_bReady = Request(link, "/CN=Long-Link-" + std::to_string(i)) &&
                       Sign(link, issuer, "basicConstraints=critical,CA:TRUE");
            issuer = link;
        }
        for (int i = kChainLimit - 1; i <= kChainLimit && m_bReady; ++i)
        {
            const std::string end = "end" + std::to_string(i);
            m_bReady = Request(end, "/CN=localhost") &&
                       Sign(end, "link" + std::to_string(i), "subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE");
        }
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

// Every certificate of the chain is valid from its first second to its last, both included.
TEST_F(CertificateVerifierTest, EachCertificateIsCheckedAgainstItsValidity)
{
    SDatedFiles& files = SDatedFiles::Get();
    ASSERT_TRUE(files.m_bReady);
    ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(files.Path("root.pem")));
    struct SCase
    {
        const char* m_pszName;
        std::vector<std::string> m_vChain;
        long long m_llNow;
        const char* m_pszError;  // null: accepted
    };
    const std::vector<std::string> direct{"server"};
    const std::vector<std::string> throughIntermediate{"below", "inter"};
    const SCase cases[] = {
        {"server certificate not yet valid", direct, kServerFrom - 1, "server certificate not valid now"},
        {"server certificate's first second", direct, kServerFrom, nullptr},
        {"server certificate's last second", direct, kServerUntil, nullptr},
        {"server certificate expired", direct, kServerUntil + 1, "server certificate not valid now"},
        {"intermediate not yet valid", throughIntermediate, kIntermediateFrom - 1,
         "intermediate certificate not valid now"},
        {"intermediate's first second", throughIntermediate, kIntermediateFrom, nullptr},
        {"intermediate's last second", throughIntermediate, kIntermediateUntil, nullptr},
        {"intermediate expired", throughIntermediate, kIntermediateUntil + 1,
         "intermediate certificate not valid now"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        std::string error;
        const bool accepted = CCertificateVerifier::Get().Verify(files.Chain(c.m_vChain), "localhost", c.m_llNow, error);
        EXPECT_EQ(c.m_pszError == nullptr, accepted) << error;
        if (c.m_pszError)
        {
            EXPECT_EQ(c.m_pszError, error);
        }
    }
}

// A chain reaching the trusted root through kChainLimit certificates is followed to the end;
// one needing a certificate more is refused for its length.
TEST_F(CertificateVerifierTest, ChainLengthIsLimited)
{
    SLongChainFiles& files = SLongChainFiles::Get();
    ASSERT_TRUE(files.m_bReady);
    ASSERT_TRUE(CCertificateVerifier::Get().SetTrustedCAFile(files.Path("root.pem")));
    // A day into the certificates' 30, away from the edges of their validity.
    const long long now = static_cast<long long>(std::time(nullptr)) + 86400;

    std::string error;
    const auto atLimit = files.ChainBelow(kChainLimit - 1);
    ASSERT_EQ(static_cast<size_t>(kChainLimit), atLimit.size());
    EXPECT_TRUE(CCertificateVerifier::Get().Verify(atLimit, "localhost", now, error)) << error;

    const auto beyond = files.ChainBelow(kChainLimit);
    ASSERT_EQ(static_cast<size_t>(kChainLimit + 1), beyond.size());
    EXPECT_FALSE(CCertificateVerifier::Get().Verify(beyond, "localhost", now, error));
    EXPECT_EQ("certificate chain too long", error);
}

} // namespace

/*
 * Decides whether a server's certificate chain leads to a trusted authority. The trusted
 * certificates come from two PEM files, read on first use and cached under a mutex; setting either
 * path clears the loaded flag, so the next Verify or GetTrustedCount reads both again. Verify
 * parses the chain, checks the host against the first certificate, then climbs from issuer to
 * issuer until a trusted one matches or none is found.
 */
#include "Security/CertificateVerifier.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "Security/DEREncoding.h"
#include "Security/X509Certificate.h"

namespace
{
// Bounds the climb: the leaf and at most nine issuers above it are examined.
constexpr int MAX_CHAIN_LENGTH = 10;

bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Appends the usable certificates of a PEM file and returns their number. An empty path, an
// unreadable file or blocks that do not parse add nothing.
size_t AddAnchors(const std::string& path, std::vector<std::shared_ptr<CX509Certificate>>& anchors)
{
    std::string text;
    if (path.empty() || !ReadFile(path, text))
        return 0;
    size_t added = 0;
    for (const auto& der : mu::PEMDecodeAll(text, "CERTIFICATE"))
    {
        auto cert = std::make_shared<CX509Certificate>();
        // Authorities with other kinds of keys cannot sign the chains checked here.
        if (cert->Parse(der.data(), der.size()))
        {
            anchors.push_back(cert);
            ++added;
        }
    }
    return added;
}
} // namespace

CCertificateVerifier& CCertificateVerifier::Get()
{
    static CCertificateVerifier verifier;
    return verifier;
}

CCertificateVerifier::CCertificateVerifier() : m_bLoaded(false), m_sSystemBundle("/etc/ssl/certs/ca-certificates.crt")
{
}

bool CCertificateVerifier::SetTrustedCAFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_sExtraFile = path;
    m_bLoaded = false;
    if (path.empty())
        return true;
    // Filled just to answer the caller and then thrown away; the path is kept even when the answer
    // is false.
    std::vector<std::shared_ptr<CX509Certificate>> probe;
    return AddAnchors(path, probe) > 0;
}

void CCertificateVerifier::SetSystemBundle(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_sSystemBundle = path;
    m_bLoaded = false;
}

// The caller must hold m_mutex, since the shared list is cleared and refilled in place.
void CCertificateVerifier::LoadLocked()
{
    if (m_bLoaded)
        return;
    m_vAnchors.clear();
    AddAnchors(m_sSystemBundle, m_vAnchors);
    AddAnchors(m_sExtraFile, m_vAnchors);
    // Set even when neither file gave anything, so a missing bundle is not tried again until a
    // setter clears the flag.
    m_bLoaded = true;
}

size_t CCertificateVerifier::GetTrustedCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    LoadLocked();
    return m_vAnchors.size();
}

bool CCertificateVerifier::Verify(const std::vector<std::vector<std::uint8_t>>& chain, const std::string& host,
                                  long long now, std::string& error)
{
    // Copying the shared pointers lets the checks run without the lock and keeps these anchors
    // alive if another thread reloads the list.
    std::vector<std::shared_ptr<CX509Certificate>> anchors;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        LoadLocked();
        anchors = m_vAnchors;
    }
    if (chain.empty())
    {
        error = "no certificate";
        return false;
    }
    if (host.empty())
    {
        error = "no host name to check";
        return false;
    }
    std::vector<std::unique_ptr<CX509Certificate>> certs;
    for (const auto& der : chain)
    {
        certs.emplace_back(new CX509Certificate());
        if (!certs.back()->Parse(der.data(), der.size()))
        {
            // A size of 1 means that the server's own certificate failed, without which there is
            // nothing to check.
            if (certs.size() == 1)
            {
                error = "malformed server certificate or not an RSA key";
                return false;
            }
            certs.pop_back();  // unusable extra certificates are left out of the search
        }
    }
    const CX509Certificate* leaf = certs[0].get();
    if (!leaf->MatchesHost(host))
    {
        error = "certificate does not name " + host;
        return false;
    }
    const CX509Certificate* current = leaf;
    // Each sent certificate can serve as issuer once, so certificates that sign one another cannot
    // trap the climb in a circle.
    std::vector<bool> used(certs.size(), false);
    used[0] = true;
    // Authorities between the leaf and the issuer looked for (self-issued ones not counted):
    // an issuer whose path length is smaller may not sign.
    int below = 0;
    // A negative path length means no limit. With one intermediate counted, below is 1: a path
    // length of 0 is refused and 1 is accepted.
    auto mayIssue = [&below](const CX509Certificate& issuer) {
        return issuer.IsCA() && (issuer.GetPathLength() < 0 || issuer.GetPathLength() >= below);
    };
    for (int depth = 0; depth < MAX_CHAIN_LENGTH; ++depth)
    {
        // Comes before the search for an anchor, so an expired certificate is refused even when it
        // is itself on the trusted list.
        if (now < current->GetNotBefore() || now > current->GetNotAfter())
        {
            error = depth == 0 ? "server certificate not valid now" : "intermediate certificate not valid now";
            return false;
        }
        // A trusted certificate itself, or one signed by a trusted authority, ends the chain.
        // A trusted end certificate vouches for itself only.
        for (const auto& anchor : anchors)
        {
            if (anchor->GetEncoding() == current->GetEncoding())
                return true;
            if (mayIssue(*anchor) && anchor->GetSubject() == current->GetIssuer() &&
                current->IsSignedBy(anchor->GetPublicKey()))
                return true;
        }
        const CX509Certificate* next = nullptr;
        // The order sent does not matter. The name and authority tests come first and spare the
        // costly signature check for certificates that cannot be the issuer.
        for (size_t i = 0; i < certs.size() && !next; ++i)
            if (!used[i] && certs[i]->GetSubject() == current->GetIssuer() && mayIssue(*certs[i]) &&
                current->IsSignedBy(certs[i]->GetPublicKey()))
            {
                used[i] = true;
                next = certs[i].get();
            }
        if (!next)
        {
            error = "certificate chain does not reach a trusted authority";
            return false;
        }
        current = next;
        // Counted after the step, so the authority just taken weighs on those above it and not on
        // itself.
        if (current->GetSubject() != current->GetIssuer())
            ++below;
    }
    error = "certificate chain too long";
    return false;
}

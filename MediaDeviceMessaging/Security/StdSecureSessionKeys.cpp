/*
 * Chooses the SSL 3.0 or the TLS derivation by m_ucMinorVersion, where 0 means SSL 3.0, and hands
 * the session's own buffers to free functions in mu that do the computing. Each step feeds the
 * next: pre-master secret and randoms give the master secret, which with the randoms gives the key
 * block, which is then cut into MAC secrets, keys and IVs for both directions. So they must run in
 * that order, once the version and the key and IV sizes are settled. The Finished values need the
 * master secret and the running handshake hashes, not the key block.
 */
#include "Security/StdSecureSession.h"

#include "Security/TLSKeyDerivation.h"

// The key derivation of CStdSecureSession: master secret, key block, keys in force and the
// Finished verify data, in the session's version.

void CStdSecureSession::CalculateMasterSecret()
{
    if (m_ucMinorVersion == 0)
        CalculateMasterSecretSSL();
    else
        CalculateMasterSecretTLS();
}

void CStdSecureSession::CalculateMasterSecretSSL()
{
    // Any other length leaves the master secret zero and the Finished check fails.
    mu::CalculateMasterSecretSSL(m_mbpPreMasterSecret.GetData(), static_cast<int>(m_mbpPreMasterSecret.GetSize()),
                                 m_ucRandoms, m_ucMasterSecret);
}

void CStdSecureSession::CalculateMasterSecretTLS()
{
    mu::CalculateMasterSecretTLS(m_mbpPreMasterSecret.GetData(), static_cast<int>(m_mbpPreMasterSecret.GetSize()),
                                 m_ucRandoms, m_ucMasterSecret);
}

void CStdSecureSession::CalculateKeyBlock()
{
    m_iKeyBlockLength = mu::GetKeyBlockLength(m_iKeySize, m_iIVSize);
    if (!m_mbpKeyBlock.ResizeIfNeeded(static_cast<unsigned int>(m_iKeyBlockLength)))
    {
        // A length of 0 marks the keys as absent: SetKeysFromKeyBlock and
        // HandleChangeCipherSpecRecord both refuse to go on with it.
        m_iKeyBlockLength = 0;
        return;
    }
    if (m_ucMinorVersion == 0)
        CalculateKeyBlockSSL();
    else
        CalculateKeyBlockTLS();
}

void CStdSecureSession::CalculateKeyBlockSSL()
{
    mu::CalculateKeyBlockSSL(m_ucMasterSecret, m_ucRandoms, m_mbpKeyBlock.GetData(), m_iKeyBlockLength);
}

void CStdSecureSession::CalculateKeyBlockTLS()
{
    mu::CalculateKeyBlockTLS(m_ucMasterSecret, m_ucRandoms, m_mbpKeyBlock.GetData(), m_iKeyBlockLength);
}

bool CStdSecureSession::SetKeysFromKeyBlock()
{
    // The length is checked against the present key and IV sizes, since a block made for smaller
    // ones would let the offsets below run past its end.
    if (!m_pbeWriteEncoder || !m_pbeReadEncoder || m_iKeyBlockLength < mu::GetKeyBlockLength(m_iKeySize, m_iIVSize))
        return false;
    const mu::SKeyBlockOffsets o = mu::GetKeyBlockOffsets(m_iKeySize, m_iIVSize);
    const std::uint8_t* kb = m_mbpKeyBlock.GetData();
    // Kept in members because the SSL 3.0 branch of CalculateRecordMAC reads its secret straight
    // from m_mbpKeyBlock at these offsets. The block must therefore keep its contents while the
    // keys are in use.
    m_iClientMACSecret = o.m_iClientMACSecret;
    m_iServerMACSecret = o.m_iServerMACSecret;
    // Both sides derive the same block, so the role alone decides the direction: a server writes
    // with the server's secret and reads with the client's. The encoders below must be crossed the
    // same way.
    const int own = m_bServerRole ? m_iServerMACSecret : m_iClientMACSecret;
    const int peer = m_bServerRole ? m_iClientMACSecret : m_iServerMACSecret;
    m_hcWriteMAC.SetKey(mu::TLS_MAC_SECRET_SIZE, kb + own);
    m_hcReadMAC.SetKey(mu::TLS_MAC_SECRET_SIZE, kb + peer);
    if (m_bServerRole)
    {
        m_pbeWriteEncoder->Init(kb + o.m_iServerKey, kb + o.m_iServerIV);
        m_pbeReadEncoder->Init(kb + o.m_iClientKey, kb + o.m_iClientIV);
    }
    else
    {
        m_pbeWriteEncoder->Init(kb + o.m_iClientKey, kb + o.m_iClientIV);
        m_pbeReadEncoder->Init(kb + o.m_iServerKey, kb + o.m_iServerIV);
    }
    return true;
}

// One call fills both sides' values from the same state of the two hashes. In the protocol the
// second Finished also covers the first, so a value holds only for the point in the handshake
// where the call is made.
void CStdSecureSession::CalculateVerifyHandshakeData()
{
    if (m_ucMinorVersion == 0)
        CalculateVerifyHandshakeDataSSL();
    else
        CalculateVerifyHandshakeDataTLS();
}

void CStdSecureSession::CalculateVerifyHandshakeDataSSL()
{
    mu::CalculateVerifyHandshakeDataSSL(m_ucMasterSecret, m_mcHandshakeMD5, m_scHandshakeSHA1, m_ucClientVerifyData,
                                        m_ucServerVerifyData);
}

void CStdSecureSession::CalculateVerifyHandshakeDataTLS()
{
    mu::CalculateVerifyHandshakeDataTLS(m_ucMasterSecret, m_mcHandshakeMD5, m_scHandshakeSHA1, m_ucClientVerifyData,
                                        m_ucServerVerifyData);
}

void CStdSecureSession::PRF(const void* secret, int secretLength, const char* label, const void* seed,
                            int seedLength, void* out, int outLength)
{
    // Only SSL 3.0 and TLS 1.0 are negotiated; later versions have no function here.
    if (m_ucMinorVersion < 3)
        PRF11(secret, secretLength, label, seed, seedLength, out, outLength);
}

void CStdSecureSession::PRF11(const void* secret, int secretLength, const char* label, const void* seed,
                              int seedLength, void* out, int outLength)
{
    mu::PRF11(secret, secretLength, label, seed, seedLength, out, outLength);
}

void CStdSecureSession::PHash11(const void* secret, int secretLength, const std::uint8_t* seed, int seedLength,
                                std::uint8_t* out, int outLength, const nettle_hash* hash)
{
    mu::PHash11(secret, secretLength, seed, seedLength, out, outLength, hash);
}

void CStdSecureSession::PRFSSL(const void* secret, int secretLength, bool clientRandomFirst, void* out,
                               int outLength)
{
    mu::PRFSSL(secret, secretLength, m_ucRandoms, clientRandomFirst, out, outLength);
}

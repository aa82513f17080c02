#pragma once

// Signing of recorded files: the writer creates a context before the file header, feeds it
// every buffer it writes and completes it at close into the signature text
// "hex(r):hex(s)" (four lowercase hexadecimal characters per 16-bit digit) of the SHA-1
// digest of the bytes, under the private value derived from the pass phrase.
//
// Anyone holding the public key text (GetPublicKeyText) checks a signature with
// VerifySignature over the same bytes.

#include <string>

namespace digisign
{

// A SHA-1 context on the heap for SignBuffer; nullptr when memory is short.
void* CreateSignatureContext();
void SignBuffer(void* context, const void* data, int length);
// Completes the digest, signs it and frees the context. False (and no text) without a
// context, without the field tables or when the pass phrase gives the private value 0.
bool CompleteSignatureContext(void* context, const std::string& passPhrase, std::string& signature);
// Completes the digest and frees the context; true when the signature text is one that the
// holder of the public key made of these bytes.
bool VerifySignature(void* context, const std::string& publicKey, const std::string& signature);

// The public key of a pass phrase: the hexadecimal forms of the packed x and y of x·G,
// joined by a colon. False when the pass phrase gives the private value 0.
bool GetPublicKeyText(const std::string& passPhrase, std::string& publicKey);
// The base point G in the same form.
std::string GetBasePointText();
// A new pass phrase of 31 lowercase letters and digits from the secure random source; false
// when the source cannot be read.
bool CreatePassPhrase(std::string& passPhrase);

} // namespace digisign

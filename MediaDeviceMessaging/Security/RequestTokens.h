#pragma once

// The request tokens of the server's web pages: a page that changes something must carry the
// token of the asker's session, so that a page of another site cannot make a logged-in
// browser act. A token is an HMAC-SHA-256 (cut to 128 bits, in lower-case hex) of the session's
// identity text under a key drawn once per process from the secure generator: it needs no
// storage, dies with the session, and a token of an earlier run never checks.

#include <string>

class CRequestTokens
{
public:
    // The token of the identity ("admin:" and the cookie, "user:" and the name, ...); empty
    // for an empty identity.
    static std::string Make(const std::string& identity);
    // The token was made for the identity (compared in constant time); false for an empty
    // token or identity.
    static bool Check(const std::string& token, const std::string& identity);
    // Whether two texts are equal, in a time that depends on their lengths only.
    static bool EqualInConstantTime(const std::string& a, const std::string& b);
};

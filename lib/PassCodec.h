// The password field encoding shared with the server: Blowfish CFB64 under
// a 4-byte key with a zero vector, then base64.
#pragma once

#include <array>
#include <string>

using EncChallenge = std::array<unsigned char, 4>;

// The key every program of the project uses unless a setting replaces it.
extern const EncChallenge kDefaultEncChallenge;

// The current key, g_encChalleng. Set once at start-up, before threads.
const EncChallenge& GetEncChallenge();
void SetEncChallenge(const EncChallenge& key);
// Reads a key written as 8 hex digits.
bool ParseEncChallenge(const std::string& hex, EncChallenge& out);

void SyncPassEnc(const std::string& plain, std::string& out);
// Input that is not valid base64 gives an empty output.
void SyncPassDec(const std::string& text, std::string& out);

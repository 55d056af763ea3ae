#pragma once
// Keys for private links, from the system's secure random source: getrandom on Linux,
// BCryptGenRandom on Windows. Never a weaker source: without it there is no key.
#include <string>

// A new key: 24 random bytes (192 bits) as 32 characters of base64url, which a URL's query and a
// cookie carry as they are. Throws std::runtime_error when the system gives no random bytes.
std::string new_link_key();

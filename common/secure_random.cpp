/*
 * Draws 24 bytes from the operating system and spells them six bits at a time; a failed draw
 * leaves by exception before any character is written.
 */
#include "common/secure_random.h"

#include <array>
#include <cerrno>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace {

void fill_random(unsigned char *bytes, std::size_t size)
{
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, bytes, ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("the system gives no random bytes");
#else
    // getrandom may hand over fewer bytes than asked or be interrupted by a signal, so the loop
    // moves past what came and asks for the rest.
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("the system gives no random bytes");
        bytes += got;
        size -= std::size_t(got);
    }
#endif
}

} // namespace

std::string new_link_key()
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::array<unsigned char, 24> bytes{};
    fill_random(bytes.data(), bytes.size());
    std::string key;
    key.reserve(32);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes 0x00 0x00 0x41 give indexes 0, 0, 1, 1, thus "AABB".
        const unsigned group = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | unsigned(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            key += ALPHABET[(group >> shift) & 63];
    }
    return key;
}

/*
 * Pieces that transfers set on a libcurl handle, plus the start of the library, which concurrent
 * callers wait for.
 */
#include "app/curl_use.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

void start_curl_once()
{
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t keep_bounded_answer(char *data, std::size_t size, std::size_t count, void *into)
{
    auto *answer = static_cast<bounded_answer *>(into);
    const std::size_t bytes = size * count;
    if (answer->ends_past_most && std::size_t(answer->bytes.size()) + bytes > answer->most)
        return 0; // libcurl ends the transfer: CURLE_WRITE_ERROR
    // With `most` at 10 and 8 bytes kept, a piece of 5 adds 2; returning the full 5 keeps libcurl
    // going.
    if (std::size_t(answer->bytes.size()) < answer->most)
        answer->bytes.append(data, qsizetype(std::min(bytes, answer->most - std::size_t(answer->bytes.size()))));
    return bytes;
}

void use_body(CURL *curl, const QByteArray &bytes)
{
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.constData());
    // The explicit size lets zero bytes through; libcurl would otherwise measure the body with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bytes.size()));
}

void verify_tls(CURL *curl)
{
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host asked for.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
}

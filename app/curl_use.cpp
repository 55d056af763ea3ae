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
    if (std::size_t(answer->bytes.size()) < answer->most)
        answer->bytes.append(data, qsizetype(std::min(bytes, answer->most - std::size_t(answer->bytes.size()))));
    return bytes;
}

#pragma once
// What every libcurl transfer of the program shares: libcurl started once for the process, and a
// server's answer kept up to a bound, however much it sends.
#include <QByteArray>

#include <cstddef>

void start_curl_once();

struct bounded_answer {
    QByteArray bytes;
    std::size_t most = 64 * 1024;
};
// A CURLOPT_WRITEFUNCTION for a bounded_answer (CURLOPT_WRITEDATA).
std::size_t keep_bounded_answer(char *data, std::size_t size, std::size_t count, void *into);

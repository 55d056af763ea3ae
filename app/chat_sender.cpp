/*
 * Posts a prepared request as JSON with libcurl and gives back either the platform's answer or the
 * reason none came. post_chat() does the work and blocks its thread until it ends;
 * post_chat_later() runs it on Qt's global pool and queues the result to the application object's
 * thread. Callers look at `failure` first: status and body can be relied on just when it is empty.
 */
#include "app/chat_sender.h"

#include "app/window_seam.h"
#include "app/curl_use.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

chat_post_result post_chat(const chat_request &request, std::chrono::seconds limit)
{
    start_curl_once();
    chat_post_result result;
    bounded_answer answer;
    curl_easy curl(curl_easy_init());
    if (!curl) {
        result.failure = QStringLiteral("无法建立连接");
        return result;
    }
    // libcurl does not copy this list, nor the buffers for the error and the answer, so all of
    // them must outlive the transfer.
    curl_list fields({"Content-Type: application/json; charset=utf-8"});
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.constData());
    // Only the robots' own schemes; no redirect elsewhere with the message.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    use_body(curl.get(), request.body);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, fields.list);
    // Connecting gets at most 10 seconds of the whole: a limit of 30 gives 10, a limit of 5 gives
    // 5. A limit of 0 would mean no overall time limit to libcurl.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, long(std::min<std::int64_t>(limit.count(), 10)));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, long(limit.count()));
    // Keeps libcurl from using signals for its timeouts, which must not happen on a pool thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    verify_tls(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_bounded_answer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl.get());
    // The buffer goes before the handle does, which may yet have words at its end.
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, nullptr);
    result.body = std::move(answer.bytes);
    if (code != CURLE_OK) {
        // libcurl's words name the host at most, never the path or query that hold the secret.
        const QString words = QString::fromUtf8(error[0] ? error : curl_easy_strerror(code));
        result.failure = code == CURLE_OPERATION_TIMEDOUT ? QStringLiteral("超时（%1）").arg(words)
            : code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE
            ? QStringLiteral("证书无法验证（%1）").arg(words)
            : QStringLiteral("连接失败（%1）").arg(words);
        return result;
    }
    // Read after success alone, so the status stays 0 on every failure.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

void post_chat_later(chat_request request, std::function<void(chat_post_result)> done)
{
    // Taken here: the seam is the window thread's.
    const std::chrono::seconds limit = seam().chat_time_limit;
    QThreadPool::globalInstance()->start([request = std::move(request), done = std::move(done), limit]() mutable {
        chat_post_result result = post_chat(request, limit);
        // `done` runs later from the event loop, when whatever asked may be gone, so it must guard
        // what it captures, as the dialog's test does.
        QMetaObject::invokeMethod(QCoreApplication::instance(),
                                  [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
                                  Qt::QueuedConnection);
    });
}

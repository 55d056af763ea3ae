/*
 * Runs single blocking libcurl transfers on a handle the caller owns and turns their outcome into
 * values the program can show. http_exchange resets the handle, sets the shared limits and TLS
 * checks, lets the caller's hook add to them, performs, and returns either a status with a body or
 * a failure. A file_upload feeds a request from disk through the callbacks here, which hold its
 * address, so it must stay in place until the transfer ends. Cancelling works through a flag that
 * the progress callback polls.
 */
#include "app/curl_transfer.h"

namespace {

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which failed_transfer
// reports as cancelled.
int still_wanted(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

std::size_t read_file(char *into, std::size_t size, std::size_t count, void *source)
{
    auto *upload = static_cast<file_upload *>(source);
    upload->in.read(into, std::streamsize(size * count));
    const std::size_t got = std::size_t(upload->in.gcount());
    // Returning 0 tells libcurl the body is complete, so a broken stream has to abort instead of
    // passing for the end of the file.
    if (got == 0 && upload->in.bad())
        return CURL_READFUNC_ABORT;
    if (got > 0 && upload->sent && *upload->sent)
        (*upload->sent)(got);
    return got;
}

// libcurl rewinds a body it must send again (a connection that closed before the answer).
int seek_file(void *source, curl_off_t offset, int origin)
{
    auto *upload = static_cast<file_upload *>(source);
    // Reading to the end leaves failbit set, and seekg does nothing until it is cleared.
    upload->in.clear();
    upload->in.seekg(offset, origin == SEEK_SET ? std::ios::beg : origin == SEEK_CUR ? std::ios::cur : std::ios::end);
    return upload->in ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// A request's overall limit, in seconds: five minutes, and a minute for every 4 MB it sends (a
// slow link's half a megabit a second).
long overall_limit(std::uint64_t sending)
{
    // The division comes first and drops the remainder: 10 MB gives 300 + 2 * 60 = 420 seconds,
    // and anything under 4 MB stays at 300.
    return long(300 + sending / (4 * 1024 * 1024) * 60);
}

} // namespace

void set_transfer_limits(CURL *curl, std::atomic<bool> &cancel, char *error_words, std::uint64_t sending)
{
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, overall_limit(sending));
    // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_words);
    // Progress calls are off by default; without this still_wanted would not be asked and
    // cancelling would do nothing.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, still_wanted);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
}

store_answer failed_transfer(CURLcode code, const char *error_words)
{
    store_answer answer;
    // The buffer stays empty when libcurl has no details to give; its general text for the code is
    // used then.
    answer.words = QString::fromUtf8(error_words && error_words[0] ? error_words : curl_easy_strerror(code));
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        answer.is = store_answer::result::cancelled;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        answer.is = store_answer::result::timeout;
        break;
    // In http_exchange this code comes from keep_bounded_answer turning down bytes past the bound,
    // so libcurl's own words are replaced by ones that say so.
    case CURLE_WRITE_ERROR:
        answer.is = store_answer::result::refused;
        answer.words = QStringLiteral("服务器的回答太长");
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
        answer.is = store_answer::result::certificate;
        break;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
        answer.is = store_answer::result::denied;
        break;
    case CURLE_REMOTE_DISK_FULL:
        answer.is = store_answer::result::full;
        break;
    case CURLE_REMOTE_FILE_NOT_FOUND:
        answer.is = store_answer::result::missing;
        break;
    case CURLE_QUOTE_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_SSH:
        answer.is = store_answer::result::refused;
        break;
    default:
        answer.is = store_answer::result::connection;
        break;
    }
    return answer;
}

store_answer file_upload::open(const std::filesystem::path &file, const std::function<void(std::uint64_t)> &listener)
{
    // Only the address is kept: a lambda passed straight in becomes a temporary function object
    // that is gone before the upload starts.
    sent = &listener;
    in.open(file, std::ios::binary);
    std::error_code ec;
    size = std::filesystem::file_size(file, ec);
    // Both checks matter, since the size becomes the body length that use() announces.
    if (!in || ec)
        return {store_answer::result::refused, QStringLiteral("无法读取文件")};
    return {};
}

void file_upload::use(CURL *curl)
{
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_file);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    // Replaces the limit from set_transfer_limits, which http_exchange sets with nothing to send,
    // so this has to run after it, as `prepare` does. A 20 MB file gets 300 + 5 * 60 = 600
    // seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, overall_limit(size));
}

// An HTTP error status is not a failure here: a 404 comes back with its status and body, and
// `failed` stays empty unless the transfer itself broke.
http_reply http_exchange(CURL *curl, std::atomic<bool> &cancel, const QByteArray &url, const char *method, curl_slist *fields,
                         std::size_t most, const std::function<void(CURL *)> &prepare)
{
    http_reply reply;
    // Clears the options of the request before, but keeps the handle's open connections for reuse.
    curl_easy_reset(curl);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (method)
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (fields)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    set_transfer_limits(curl, cancel, error);
    verify_tls(curl);
    bounded_answer kept;
    kept.most = most;
    kept.ends_past_most = true;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_bounded_answer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
    // Runs last, so what the caller sets wins over the settings above.
    if (prepare)
        prepare(curl);
    const CURLcode code = curl_easy_perform(curl);
    // The buffer goes when this returns; libcurl keeps the handle, and may yet have words at its end.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        reply.failed = failed_transfer(code, error);
        return reply;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(kept.bytes);
    return reply;
}

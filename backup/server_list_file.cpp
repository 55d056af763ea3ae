/*
 * Carries the server list between rows in memory and a file in the system's own text encoding.
 * Saving turns rows into text, text into bytes, and bytes into a file that takes the old one's
 * place only on commit; loading goes the other way. The two directions report failure differently:
 * saving returns "ready" or "error:" with a reason, while loading throws std::runtime_error.
 */
#include "backup/server_list_file.h"

#include "app/program_folder.h"
#include "backup/server_list.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// A backup file is a line of a few rows; anything this large is not one.
constexpr qint64 LARGEST_SERVER_LIST = 64 * 1024 * 1024;

#ifdef _WIN32
// Qt's System codec on Windows replaces what the ANSI code page lacks without saying so; the
// system's own conversion reports it, so a backup is never silently changed.
bool encode_locale_text(const QString &text, QByteArray &out, QString &error)
{
    const UINT code_page = GetACP();
    const bool utf8 = code_page == CP_UTF8;
    const auto *wide = reinterpret_cast<const wchar_t *>(text.utf16());
    // Flags and pointer go in pairs, as the system call refuses a used-default pointer for UTF-8.
    // There a lone surrogate makes the call return 0; in other code pages a character without a
    // mapping sets used_default, and WC_NO_BEST_FIT_CHARS stops a look-alike from taking its place
    // unnoticed.
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL *used_default_flag = utf8 ? nullptr : &used_default;
    // The conversion returns 0 for a length of zero, which would read as a failure below.
    if (text.isEmpty()) {
        out.clear();
        return true;
    }
    // Without a buffer the call only counts bytes. The length is passed explicitly, so no
    // terminating null is counted or written.
    const int size = WideCharToMultiByte(code_page, flags, wide, int(text.size()), nullptr, 0, nullptr, used_default_flag);
    if (size > 0 && !used_default) {
        out.resize(size);
        WideCharToMultiByte(code_page, flags, wide, int(text.size()), out.data(), size, nullptr, used_default_flag);
    }
    if (size <= 0 || used_default) {
        error = QStringLiteral("文本含有系统编码（代码页 %1）无法表示的字符").arg(code_page);
        return false;
    }
    return true;
}

bool decode_locale_text(const QByteArray &bytes, QString &out, QString &error)
{
    const UINT code_page = GetACP();
    if (bytes.isEmpty()) {
        out.clear();
        return true;
    }
    // Measures and checks at once: with MB_ERR_INVALID_CHARS a malformed sequence gives 0, and
    // `out` is left untouched.
    const int size = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (size <= 0) {
        error = QStringLiteral("文件内容不是系统编码（代码页 %1）的文本").arg(code_page);
        return false;
    }
    std::wstring wide(size_t(size), L'\0');
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()), wide.data(), size);
    out = QString::fromWCharArray(wide.data(), size);
    return true;
}
#else
bool encode_locale_text(const QString &text, QByteArray &out, QString &error)
{
    QStringEncoder encoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    out = encoder.encode(text);
    if (encoder.hasError()) {
        error = QStringLiteral("文本含有系统编码无法表示的字符");
        return false;
    }
    return true;
}

bool decode_locale_text(const QByteArray &bytes, QString &out, QString &error)
{
    // Stateless takes the bytes as the whole text, so a character cut off at the end is an error
    // instead of being held for a next call.
    QStringDecoder decoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    out = decoder.decode(bytes);
    if (decoder.hasError()) {
        error = QStringLiteral("文件内容不是系统编码的文本");
        return false;
    }
    return true;
}
#endif

} // namespace

QString server_list_path(const QString &chosen_folder)
{
    const QString folder = chosen_folder.isEmpty() ? QString::fromStdString(program_folder()) : chosen_folder;
    return folder + QLatin1Char('/') + QLatin1String(SERVER_LIST_FILE_NAME);
}

QString write_text_file(const QString &text, const QString &path)
{
    QByteArray bytes;
    QString error;
    if (!encode_locale_text(text, bytes, error))
        return QStringLiteral("error:") + error;
    // QSaveFile writes to a temporary file and renames it on commit, so the returns before that
    // leave an existing backup as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("error:") + file.errorString();
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return QStringLiteral("error:") + reason;
    }
    if (!file.commit())
        return QStringLiteral("error:") + file.errorString();
    return QStringLiteral("ready");
}

// Building the text may throw; catching it here gives the caller one form of result, the same
// strings that write_text_file returns.
QString cached(const std::vector<server_row> &content, const QString &path)
{
    try {
        return write_text_file(server_list_text(content), path);
    } catch (const std::exception &failure) {
        return QStringLiteral("error:") + QString::fromStdString(failure.what());
    }
}

std::vector<server_row> read_server_list_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    // Checked before readAll, so an oversized file is never loaded into memory; exactly 64 MiB
    // still passes.
    if (file.size() > LARGEST_SERVER_LIST)
        throw std::runtime_error("备份文件过大，不是服务列表");
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got when a read fails, so only the error state tells a partial
    // list from a whole one.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    QString text, error;
    if (!decode_locale_text(bytes, text, error))
        throw std::runtime_error(error.toStdString());
    return read_server_list(text);
}

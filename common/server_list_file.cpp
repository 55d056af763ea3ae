/*
 * Stores the server list as a file in the system's own text encoding and loads it again. On the
 * way out, rows become text, then bytes, then a file, and the outcome is a string: "ready", or
 * "error:" with the reason. On the way in the same steps run backwards, and failures are thrown
 * instead. Both directions refuse text that the encoding cannot carry exactly, and the encoding is
 * looked up at each call, so a file must be read under the one it was written in.
 */
#include "common/server_list_file.h"

#include "common/program_folder.h"
#include "common/server_list.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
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
    // The flags and the pointer are chosen together: WideCharToMultiByte takes no used-default
    // pointer for UTF-8, where invalid input is an error instead. For other code pages the flag
    // forbids look-alike letters, so a missing character shows up in used_default.
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL *used_default_flag = utf8 ? nullptr : &used_default;
    // The conversion call treats a length of zero as an error, so empty text is answered before
    // it.
    if (text.isEmpty()) {
        out.clear();
        return true;
    }
    // This first call only measures, and already tells whether a character is missing; bytes are
    // written only when none is.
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
    // With MB_ERR_INVALID_CHARS a bad byte sequence gives size 0 instead of a replacement
    // character.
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
// The locale's character set; UTF-8 also for the C locale, as Qt and file names have it there.
QByteArray locale_charset()
{
    // An empty result means UTF-8, and both callers then leave iconv out.
    const QByteArray codeset = QByteArray(nl_langinfo(CODESET)).toUpper();
    if (codeset == "UTF-8" || codeset == "UTF8" || codeset == "ANSI_X3.4-1968" || codeset == "ASCII")
        return {};
    return codeset;
}

// Converts all of `in` with iconv; false on a character the target cannot hold or a byte
// sequence the source does not have.
bool convert(const char *to, const char *from, const QByteArray &in, QByteArray &out)
{
    iconv_t converter = iconv_open(to, from);
    if (converter == iconv_t(-1))
        return false;
    // Should this room ever be too small, iconv reports failure, so the result is false and not a
    // shortened text.
    out.resize(in.size() * 4 + 16);
    char *source = const_cast<char *>(in.constData());
    std::size_t source_left = std::size_t(in.size());
    char *target = out.data();
    std::size_t target_left = std::size_t(out.size());
    // The second call, without input, writes the closing sequence that encodings with shift states
    // need to return to their initial state.
    const bool whole = iconv(converter, &source, &source_left, &target, &target_left) != std::size_t(-1)
        && iconv(converter, nullptr, nullptr, &target, &target_left) != std::size_t(-1);
    iconv_close(converter);
    // target_left is what remained unused; 3 input bytes that become 2 leave 26 of 28, and the
    // array shrinks to 2.
    out.resize(out.size() - qsizetype(target_left));
    return whole && source_left == 0;
}

bool encode_locale_text(const QString &text, QByteArray &out, QString &error)
{
    // Stateless treats the text as complete, so half a surrogate pair at its end counts as an
    // error.
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QByteArray utf8 = encoder.encode(text);
    const QByteArray charset = locale_charset();
    // The encoder's error is looked at first, so iconv sees only valid UTF-8.
    if (encoder.hasError() || (!charset.isEmpty() && !convert(charset.constData(), "UTF-8", utf8, out))) {
        error = QStringLiteral("文本含有系统编码（%1）无法表示的字符")
                    .arg(QString::fromLatin1(charset.isEmpty() ? QByteArray("UTF-8") : charset));
        return false;
    }
    if (charset.isEmpty())
        out = utf8;
    return true;
}

bool decode_locale_text(const QByteArray &bytes, QString &out, QString &error)
{
    const QByteArray charset = locale_charset();
    // Starts as the file's bytes, which go straight to the decoder when the locale is UTF-8;
    // otherwise convert replaces them.
    QByteArray utf8 = bytes;
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    if (!charset.isEmpty() && !convert("UTF-8", charset.constData(), bytes, utf8)) {
        error = QStringLiteral("文件内容不是系统编码（%1）的文本").arg(QString::fromLatin1(charset));
        return false;
    }
    out = decoder.decode(utf8);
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
    // An empty choice means the program's own folder.
    const QString folder = chosen_folder.isEmpty() ? QString::fromStdString(program_folder()) : chosen_folder;
    return folder + QLatin1Char('/') + QLatin1String(SERVER_LIST_FILE_NAME);
}

QString write_text_file(const QString &text, const QString &path)
{
    QByteArray bytes;
    QString error;
    if (!encode_locale_text(text, bytes, error))
        return QStringLiteral("error:") + error;
    // QSaveFile writes to a temporary file and puts it in place only at commit, so an earlier file
    // at this path survives a failure before that.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("error:") + file.errorString();
    if (file.write(bytes) != bytes.size()) {
        // The reason is copied before cancelWriting, which may change the file's error state.
        const QString reason = file.errorString();
        file.cancelWriting();
        return QStringLiteral("error:") + reason;
    }
    if (!file.commit())
        return QStringLiteral("error:") + file.errorString();
    return QStringLiteral("ready");
}

QString cached(const std::vector<server_row> &content, const QString &path)
{
    // Turns exceptions into the same "error:" form that write_text_file returns, so callers have
    // one kind of result to check.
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
    // Checked before readAll, so an oversized file is not loaded into memory.
    if (file.size() > LARGEST_SERVER_LIST)
        throw std::runtime_error("备份文件过大，不是服务列表");
    const QByteArray bytes = file.readAll();
    // readAll returns bytes even when reading broke off; only the error state tells a partial read
    // from a whole one.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    QString text, error;
    if (!decode_locale_text(bytes, text, error))
        throw std::runtime_error(error.toStdString());
    // A syntax error leaves as server_list_error, itself a std::runtime_error, so one handler
    // covers every failure thrown here by name.
    return read_server_list(text);
}

/*
 * Turns a secret into text that can be kept, and back: on Windows through DPAPI, bound to the
 * user's account, elsewhere unchanged.
 */
#include "app/sealed_text.h"

#include <QByteArray>

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>

QString seal_for_user(const QString &secret)
{
    QByteArray plain = secret.toUtf8();
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE *>(plain.data())};
    DATA_BLOB out{};
    // Without a prompt allowed, a call that would need one fails, and failure gives an empty
    // string.
    if (!CryptProtectData(&in, L"Plorin Server link", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    // Copied first, since DPAPI allocated the buffer and LocalFree must release it.
    const QByteArray sealed(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    LocalFree(out.pbData);
    return QString::fromLatin1(sealed.toBase64());
}

QString unseal_for_user(const QString &kept)
{
    QByteArray sealed = QByteArray::fromBase64(kept.toLatin1());
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE *>(sealed.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    const QString secret = QString::fromUtf8(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    // Wiped before it is freed, or the secret would linger in released memory.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return secret;
}
#else
QString seal_for_user(const QString &secret)
{
    return secret;
}

QString unseal_for_user(const QString &sealed)
{
    return sealed;
}
#endif

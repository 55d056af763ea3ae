/*
 * Builds the links to a server and to an invited person, draws a link as a QR code and opens one
 * in the browser. person_link adds to what server_link returns, and show_qr_code puts the image
 * from qr_code_image in a message box.
 */
#include "app/links.h"

#include "app/window_seam.h"
#include "app/message_box.h"
#include "common/worker_protocol.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace {
const auto usual_open_url = [](const QUrl &link) { QDesktopServices::openUrl(link); };
} // namespace

void open_url(const QUrl &link)
{
    return asked(seam().open_url, usual_open_url, link);
}

QString server_link(const server_row &row)
{
    const QString &address = row.address;
    const QString &folder = row.folder;
    // The address goes in as it stands, so row.address must already include the port.
    QString link = QStringLiteral("http://") + address + QLatin1Char('/');
    if (QFileInfo(folder + QStringLiteral("/start.html")).isFile())
        link += QStringLiteral("start.html");
    return link;
}

QImage qr_code_image(const QString &text, int module_pixels)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library choose the smallest code that holds the text. It returns null
    // when it cannot encode the text, and the deleter frees the code on each way out.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        throw std::runtime_error("无法生成二维码");
    constexpr int QUIET_ZONE = 4; // modules of white around the code, as scanners expect
    const int width = code->width;
    // The quiet zone counts on both sides: a code 25 modules wide at 8 pixels gives (25 + 8) * 8 =
    // 264 pixels.
    const int side = (width + 2 * QUIET_ZONE) * module_pixels;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Only the lowest bit of a module's byte says black or white; the others describe its
            // role in the code, so they must be masked off.
            if (code->data[y * width + x] & 1)
                painter.fillRect((x + QUIET_ZONE) * module_pixels, (y + QUIET_ZONE) * module_pixels,
                                 module_pixels, module_pixels, Qt::black);
        }
    }
    return image;
}

void show_qr_code(const QString &link)
{
    auto *picture = new QLabel;
    picture->setObjectName("qr_code");
    try {
        picture->setPixmap(QPixmap::fromImage(qr_code_image(link)));
    } catch (const std::exception &failure) {
        // The box still opens with the link as text, and the failure's words stand where the
        // picture would be.
        picture->setText(QString::fromStdString(failure.what()));
    }
    popup(QStringLiteral("📱扫码访问"), link, false, picture);
}

QString person_link(const server_row &row, const QString &key)
{
    // A server link ends in "/" or "start.html" and has no query yet, so "?" begins one. The key
    // is added without escaping, so it has to be made of characters a query can hold.
    return server_link(row) + QStringLiteral("?") + QString::fromLatin1(KEY_PARAMETER) + QLatin1Char('=') + key;
}


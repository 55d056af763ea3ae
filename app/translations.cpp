#include "app/translations.h"

#include <QCoreApplication>
#include <QTranslator>

void install_qt_translations(QCoreApplication &app)
{
    auto *qt_texts = new QTranslator(&app);
    if (qt_texts->load(QStringLiteral(":/translations/qtbase_zh_CN.qm")))
        QCoreApplication::installTranslator(qt_texts);
    else
        delete qt_texts; // a build without the catalogue: Qt's texts stay English
}

/*
 * Refuses path parts that could be read as a step or a separator, and cuts paths at their last
 * slash.
 */
#include "app/store_names.h"

#include <QStringList>

std::optional<QString> unpublishable_name(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("名称是空的");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("名称“%1”会被服务器当作文件夹本身或上一级").arg(name);
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("名称中有反斜杠（\\），服务器和浏览器会把它当作文件夹的分隔");
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("名称中有斜杠（/）");
    return std::nullopt;
}

std::optional<QString> unpublishable_path(const QString &path)
{
    // `split` keeps empty parts, so "a//b", "/a", "a/" and an empty path are all refused for an
    // empty name.
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (const std::optional<QString> why = unpublishable_name(part))
            return QStringLiteral("无法发布“%1”：%2。请改名后再发布").arg(path, *why);
    }
    return std::nullopt;
}

QString folder_of_path(const QString &path)
{
    // Without a slash `lastIndexOf` gives -1, so this takes 0 characters, and `name_of_path`
    // returns the whole text.
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString name_of_path(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

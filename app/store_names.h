#pragma once
// Which names may go to the team's storage. Every protocol publishing speaks takes "/" as the one
// separator and reads "." and ".." as steps up or in place; a Windows server (and a browser, in a
// link) reads a backslash as a separator too. A file on Linux may be named "..\index.html": sent
// as it is, it would land outside its version, over another project's files. So each part of a
// path must be a name and only a name, or the publish does not start.
#include <QString>

#include <optional>

// Why `name` cannot be one part of a path on the storage, in Chinese; nothing when it can.
std::optional<QString> unpublishable_name(const QString &name);

// The same for every part of `path` (below the folder, "/" between its parts): the first fault,
// naming the path.
std::optional<QString> unpublishable_path(const QString &path);

// The folder a path on the storage is in, with its "/" ("页面/" of "页面/首页.html"); "" at the top.
QString folder_of_path(const QString &path);
// The last part of a path on the storage ("首页.html" of "页面/首页.html").
QString name_of_path(const QString &path);

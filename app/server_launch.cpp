#include "app/server_launch.h"

#include "app/private_links.h"
#include "app/registry.h"
#include "app/remarks.h"
#include "app/server_table.h"

QProcess *launch_server(const QString &folder, int port)
{
    server_launch launch;
    launch.folder = folder;
    launch.port = port;
    launch.closed = folder_is_private(folder);
    launch.review = folder_collects_remarks(folder);
    launch.versions = folder_keeps_versions(folder);
    QProcess *worker = spawn_new_server(launch);
    send_invitations(worker, folder);
    hear_workers();
    return worker;
}

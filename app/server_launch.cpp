/*
 * Spawns a worker with the options kept for its folder, sends that worker the folder's
 * invitations, then has the window listen for remarks and worker events.
 */
#include "app/server_launch.h"

#include "app/folder_options.h"
#include "app/private_links.h"
#include "app/registry.h"
#include "app/remarks.h"
#include "app/server_table.h"

QProcess *launch_server(const QString &folder, int port)
{
    server_launch launch;
    launch.folder = folder;
    launch.port = port;
    launch.options = folder_options_of(folder);
    QProcess *worker = spawn_new_server(launch);
    send_invitations(worker, folder);
    hear_remarks_changing();
    hear_workers();
    return worker;
}

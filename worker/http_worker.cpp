// The worker's job: it enters the folder, opens the port, announces itself, and serves until the
// process is ended. One thread and one io_context serve every connection. Connections are
// multiplexed rather than taken one after another, because browsers keep spare connections open
// ahead of use, and one idle browser would otherwise stall everyone else.
#include "worker/http_worker.h"

#include "common/lan_address.h"
#include "common/listen_options.h"
#include "common/program_folder.h"
#include "common/secure_random.h"
#include "worker/connection_limits.h"
#include "worker/control_input.h"
#include "worker/error_text.h"
#include "worker/http_session.h"
#include "worker/window_commands.h"
#include "worker/worker_state.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <csignal>
#include <iostream>
#include <memory>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

void accept_next(worker_state &worker)
{
    worker.acceptor.async_accept(worker.io.get_executor(), [&worker](const boost::system::error_code &ec, connection_socket socket) {
        if (ec) {
            // Out of descriptors or a connection reset before accept: try again shortly, without spinning.
            auto timer = std::make_shared<asio::steady_timer>(worker.io, std::chrono::milliseconds(50));
            timer->async_wait([timer, &worker](const boost::system::error_code &) { accept_next(worker); });
            return;
        }
        worker.connections.make_room();
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::string peer = socket.remote_endpoint(ignored).address().to_string();
        serve_connection(worker, std::move(socket), std::move(peer));
        accept_next(worker);
    });
}

// The port's failure as the window reads it from the exit code.
int port_failure(const boost::system::error_code &ec)
{
    if (ec == asio::error::address_in_use)
        return PORT_TAKEN;
#ifdef _WIN32
    // Another worker holds the port for exclusive use.
    if (ec == asio::error::access_denied)
        return PORT_TAKEN;
#else
    if (ec == asio::error::access_denied)
        return PORT_NOT_PERMITTED; // below 1024 without the right to
#endif
    return WORKER_FAILED;
}

} // namespace

namespace {

// A person's link: the folder's entry page when it has one, with the key in the query.
std::string private_link(const std::string &address, int port, const std::string &key)
{
    std::error_code ec;
    const bool entry_page = fs::is_regular_file(fs::path(u8"start.html"), ec);
    return "http://" + address + ':' + std::to_string(port) + '/' + (entry_page ? "start.html" : "") + '?'
        + std::string(KEY_PARAMETER) + '=' + key;
}

} // namespace

int plorin_server(const std::string &directory, int server_port, const serve_options &options)
{
    const std::string folder = directory.empty() ? default_prototype_folder() : directory;
    auto worker = std::make_unique<worker_state>();
    std::error_code ec;
    fs::current_path(path_from_utf8(folder), ec);
    if (!ec)
        ec = worker->root.open_working_folder();
    if (ec) {
        std::cerr << "cannot enter folder " << folder << ": " << error_text(ec) << std::endl;
        return FOLDER_UNUSABLE;
    }
    if (server_port < 0 || server_port > 65535) {
        std::cerr << "cannot open port " << server_port << ": out of range (0-65535)" << std::endl;
        return PORT_OUT_OF_RANGE;
    }

#ifndef _WIN32
    // sendfile has no MSG_NOSIGNAL: a client gone mid-file must cost an error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    tcp::acceptor &acceptor = worker->acceptor;
    boost::system::error_code bind_ec;
    acceptor.open(tcp::v4(), bind_ec);
    if (!bind_ec)
        set_listen_options(acceptor, bind_ec);
    if (!bind_ec)
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(server_port)), bind_ec);
    if (!bind_ec)
        acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
    if (bind_ec) {
        std::cerr << "cannot open port " << server_port << ": " << error_text(bind_ec) << std::endl;
        return port_failure(bind_ec);
    }
    const int port = acceptor.local_endpoint(bind_ec).port();
    worker->access.set_port(port);

    const std::string address = get_computers_ip();
    std::cout << address_message(address, port, folder) << std::endl;
    std::cout << START_HINT << std::endl;
    if (const auto &private_names = options.private_names) {
        // Private before the first connection is taken. Nothing more on standard output here: the
        // window learns the folder's version when it turns private on.
        worker->access.set_on(true);
        for (const std::string &name : *private_names) {
            const std::string key = new_link_key();
            worker->access.invite(key, name);
            std::cout << name << ": " << private_link(address, port, key) << std::endl;
        }
    }

    if (options.review)
        obey(*worker, REVIEW_ON_COMMAND);
    if (options.versions)
        obey(*worker, VERSIONS_ON_COMMAND);
    worker->connections.set_capacity(std::size_t(connection_capacity()));
    read_commands(worker->io, [&state = *worker](std::string_view line) { obey(state, line); });
    accept_next(*worker);
    // A handler that throws ends what it was doing, never the worker: the others go on.
    for (;;) {
        try {
            worker->io.run();
            break;
        } catch (const std::exception &e) {
            std::cerr << "error while serving: " << e.what() << std::endl;
        }
    }
    return WORKER_FAILED;
}

// Entry point. One executable plays two roles: the window that the user starts, and the worker
// that serves one folder ("Plorin_Server --serve FOLDER [PORT]"), which the window launches.
#include "app/autostart.h"
#include "app/publish.h"
#include "app/store_kinds.h"
#include "app/main_window.h"
#include "common/program_folder.h"
#include "app/translations.h"
#include "worker/http_worker.h"
#include "app/registry.h"

#include <QApplication>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "app/windows_firewall.h"
#endif

namespace {

// The arguments as UTF-8. On Windows argv is in the ANSI code page, which cannot hold every
// folder or person's name, so the wide command line is read instead.
std::vector<std::string> utf8_arguments(int argc, char **argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
#ifdef _WIN32
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int at = 0; wide && at < count && at < argc; ++at) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[at], -1, nullptr, 0, nullptr, nullptr);
        arguments[size_t(at)].assign(size_t(std::max(size - 1, 0)), '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[at], -1, arguments[size_t(at)].data(), size, nullptr, nullptr);
    }
    LocalFree(wide);
#endif
    return arguments;
}

// After the port: "--review", "--versions", and "--private [NAME...]" with the names after it.
// Without names (as the window starts it) no one gets in until people are invited over standard
// input.
struct options_read {
    serve_options options;
    // The first argument that is none of these, when there is one.
    std::optional<std::string> unknown;
};

options_read options_after_port(const std::vector<std::string> &arguments)
{
    options_read read;
    for (std::size_t at = 4; at < arguments.size(); ++at) {
        if (arguments[at] == REVIEW_FLAG)
            read.options.review = true;
        else if (arguments[at] == VERSIONS_FLAG)
            read.options.versions = true;
        else if (arguments[at] == PRIVATE_FLAG && !read.options.private_names)
            read.options.private_names.emplace();
        else if (read.options.private_names)
            read.options.private_names->push_back(arguments[at]);
        else if (!read.unknown)
            read.unknown = arguments[at];
    }
    return read;
}

// What --help says, the kinds of storage publishing speaks among it (app/store_kinds.h).
std::string usage()
{
    std::string kinds;
    for (const store_kind &kind : store_kinds())
        kinds += "                                   " + kind.usage.toStdString() + "\n";
    return "用法：\n"
           "  Plorin_Server                  打开窗口\n"
           "  Plorin_Server --minimized      打开窗口，最小化到托盘\n"
           "  Plorin_Server --serve 文件夹 [端口] [--review] [--versions] [--private 名字...]\n"
           "                                 在端口（默认 8080）上共享文件夹，直到按 Ctrl+C：\n"
           "                                 --review 收集批注，--versions 保留历史版本，\n"
           "                                 --private 只让列出的人访问（每人一个链接）\n"
           "  Plorin_Server --publish 文件夹 地址 [--user 用户名] [--key 密钥文件] [--host-key SHA256:…]\n"
           "                                 [--web-address 浏览器打开的地址]\n"
           "                                 把文件夹的当前文件发布到团队的存储：\n"
        + kinds
        + "                                 密码（密钥文件的口令、AccessKey Secret）从环境变量 PLORIN_PUBLISH_PASSWORD 读取\n"
          "  Plorin_Server --help           显示这段说明\n";
}

int run_worker(int argc, char **argv)
{
    const std::vector<std::string> arguments = utf8_arguments(argc, argv);
    const std::string folder = argc > 2 ? arguments[2] : std::string();
    int port = 8080;
    const options_read read = options_after_port(arguments);
    if (read.unknown) {
        std::cerr << "unknown argument " << *read.unknown << "\n\n" << usage() << std::flush;
        return WORKER_BAD_ARGUMENTS;
    }
    if (argc > 3) {
        const char *text = argv[3];
        const char *end = text + std::strlen(text);
        const auto [stop, error] = std::from_chars(text, end, port);
        if (error != std::errc() || stop != end) {
            std::cerr << "cannot open port " << text << ": not a port number" << std::endl;
            return WORKER_BAD_ARGUMENTS;
        }
    }
    return plorin_server(folder, port, read.options);
}

// "--publish FOLDER TARGET [--user NAME] [--key FILE] [--host-key SHA256:…] [--web-address URL]":
// the folder's current files published, its progress and the address printed; the password from the environment, never
// the command line, which other users can read. An SFTP server is trusted only with the host key
// given: without it, the key it shows is printed for the designer to check and give.
int run_publish(const std::vector<std::string> &arguments)
{
    std::optional<std::string> user;
    std::string key_file, host_key, web_address;
    std::vector<std::string> rest;
    for (std::size_t at = 2; at < arguments.size(); ++at) {
        if (arguments[at] == "--user" && at + 1 < arguments.size())
            user = arguments[++at];
        else if (arguments[at] == "--key" && at + 1 < arguments.size())
            key_file = arguments[++at];
        else if (arguments[at] == "--host-key" && at + 1 < arguments.size())
            host_key = arguments[++at];
        else if (arguments[at] == "--web-address" && at + 1 < arguments.size())
            web_address = arguments[++at];
        else
            rest.push_back(arguments[at]);
    }
    if (rest.size() != 2) {
        std::cerr << usage() << std::flush;
        return 2;
    }
    QString why;
    std::optional<publish_target> target = read_publish_target(QString::fromStdString(rest[1]), why);
    if (!target) {
        std::cerr << "发布失败：" << why.toStdString() << std::endl;
        return 1;
    }
    if (const std::optional<QString> warning = password_in_clear(*target))
        std::cerr << "注意：" << warning->toStdString() << std::endl;
    if (user)
        target->user = QString::fromStdString(*user);
    target->key_file = QString::fromStdString(key_file);
    target->host_key = QString::fromStdString(host_key);
    target->web_address = QString::fromStdString(web_address);
    // Qt reads Windows' environment in UTF-16: a Chinese password survives the ANSI code page.
    const QString password = qEnvironmentVariable("PLORIN_PUBLISH_PASSWORD");
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const publish_outcome outcome = publish_folder(path_from_utf8(rest[0]), *target, password,
                                                   [&](const publish_progress &now) {
        const auto at = std::chrono::steady_clock::now();
        if (at - last < std::chrono::milliseconds(500) && now.files_done != now.files_total)
            return;
        last = at;
        std::printf("发布中：%zu/%zu 个文件，%.1f/%.1f MB\n", now.files_done, now.files_total, double(now.bytes_done) / 1e6,
                    double(now.bytes_total) / 1e6);
        std::fflush(stdout);
    });
    if (!outcome.ok) {
        std::cerr << "发布失败：" << outcome.failure.toStdString() << std::endl;
        if (!outcome.host_key_to_confirm.isEmpty())
            std::cerr << "服务器的主机密钥是 " << outcome.host_key_to_confirm.toStdString()
                      << "。请向服务器的管理员确认这是它的密钥，再加上 --host-key " << outcome.host_key_to_confirm.toStdString()
                      << " 发布。" << std::endl;
        return 1;
    }
    std::printf("已发布 第 %d 版：%s（发送 %zu 个文件，%.1f MB；服务器上复制 %zu 个；已在服务器上 %zu 个）\n", outcome.version,
                outcome.address.toStdString().c_str(), outcome.files_sent, double(outcome.bytes_sent) / 1e6, outcome.files_copied,
                outcome.files_kept);
    return 0;
}

#ifdef _WIN32
// A Windows GUI program starts without a console, so a double click opens only the window. Output
// redirected to a file or a pipe (the window's pipes to its workers among them) is used as it is;
// otherwise, started from cmd or PowerShell, it writes its lines to that console.
void use_parents_console()
{
    const auto redirected = [](DWORD which) {
        const DWORD type = GetFileType(GetStdHandle(which));
        return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
    };
    const bool out = redirected(STD_OUTPUT_HANDLE);
    const bool err = redirected(STD_ERROR_HANDLE);
    if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!out && std::freopen("CONOUT$", "w", stdout))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!err && std::freopen("CONOUT$", "w", stderr))
        std::setvbuf(stderr, nullptr, _IONBF, 0);
}
#endif

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    use_parents_console();
    // Console lines are UTF-8, like the texts they carry, and end in a plain line feed on every
    // system: the window reads them the same way from workers everywhere.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // The worker check comes before anything else: a worker makes no folder and no window.
    if (argc > 1 && argv[1] == SERVE_FLAG)
        return run_worker(argc, argv);
    if (argc > 1 && argv[1] == std::string_view("--publish"))
        return run_publish(utf8_arguments(argc, argv));
    // Asked from a terminal, perhaps one without a display: said there, and nothing opens.
    if (argc > 1 && (argv[1] == std::string_view("--help") || argv[1] == std::string_view("-h"))) {
        std::cout << usage() << std::flush;
        return 0;
    }
#ifdef _WIN32
    // Started elevated by the window, only to change the firewall's rules for this program.
    if (argc > 1 && argv[1] == LET_COLLEAGUES_IN_FLAG)
        return let_colleagues_in() ? 0 : 1;
#endif

    is_there_a_default_prototype_folder();
    QApplication app(argc, argv);
    install_qt_translations(app);
    server_ui(argc > 1 && argv[1] == std::string_view(MINIMIZED_FLAG));
    end_all_servers();
    return 0;
}

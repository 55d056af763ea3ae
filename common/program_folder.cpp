/*
 * Finds the folder of the running executable and the prototypes folder in it, and converts paths
 * to and from UTF-8 through std::u8string, so that Windows does not read the bytes in its local
 * code page.
 */
#include "common/program_folder.h"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

fs::path path_from_utf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string program_folder()
{
#ifdef _WIN32
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        // A result that fills the buffer was cut short, so the buffer doubles and the call is
        // repeated.
        if (n < buffer.size()) {
            return path_to_utf8(fs::path(std::wstring(buffer.data(), n)).parent_path());
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Where there is no /proc, the current folder stands in for the program's.
    if (ec)
        return path_to_utf8(fs::current_path(ec));
    return path_to_utf8(exe.parent_path());
#endif
}

std::string default_prototype_folder()
{
    return program_folder() + "/prototypes";
}

void is_there_a_default_prototype_folder()
{
    const fs::path folder = path_from_utf8(default_prototype_folder());
    std::error_code ec;
    // symlink_status: a dangling link is "something" too, and must not be replaced.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
        return;
    fs::create_directory(folder, ec);
}

// libFuzzer target for the server-list reader: no input may crash it, hang it or make it grow
// without bound, and whatever it accepts must survive a write and a second read unchanged.
#include "common/server_list.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const std::vector<server_row> rows = read_server_list(text);
        if (read_server_list(server_list_text(rows)) != rows)
            std::abort();
    } catch (const server_list_error &) {
    }
    return 0;
}

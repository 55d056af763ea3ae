/*
 * Turns an error code into UTF-8 text: Windows system errors are looked up as wide text and
 * converted, everything else uses the code's own message.
 */
#include "worker/error_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

std::string error_text(const std::error_code &ec)
{
#ifdef _WIN32
    if (ec.category() == std::system_category()) {
        wchar_t *wide = nullptr;
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                                | FORMAT_MESSAGE_IGNORE_INSERTS,
                                            nullptr, DWORD(ec.value()), 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
        std::string text;
        if (length > 0) {
            // The first call only measures; length leaves out the terminator, so size does too.
            const int size = WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
            text.resize(size_t(size));
            WideCharToMultiByte(CP_UTF8, 0, wide, int(length), text.data(), size, nullptr, nullptr);
        }
        // A failed lookup leaves wide null, which LocalFree accepts.
        LocalFree(wide);
        // System messages usually end in a line break.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (!text.empty())
            return text;
        return "system error " + std::to_string(ec.value());
    }
#endif
    return ec.message();
}

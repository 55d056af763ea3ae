// The texts of the window–worker protocol, written by one side and read by the other.
#include "common/worker_protocol.h"

#include "common/hex_digit.h"
#include "common/utc_time.h"

#include <charconv>
#include <cstdio>

// Builds the strings exchanged between the two processes and turns a request log line back into
// its fields. request_log_line percent-escapes the user and passes the request line through
// append_shown_safely, which decodes UTF-8 one sequence at a time to decide what may stay as it
// is. read_request_log_line undoes the user's escaping but leaves the request's \xHH escapes in
// place. Writer and reader share one layout: the reader finds its way by blanks and by the first
// and last quote, so a change to the escaping or the field order must be made on both sides.
std::string_view role_flag(worker_job job)
{
    switch (job) {
    case worker_job::plorin_server: return SERVE_FLAG;
    }
    // An enum class can hold a value outside its enumerators; without this return such a value
    // would run off the end of the function.
    return SERVE_FLAG;
}

std::string address_message(const std::string &address, int port, const std::string &folder)
{
    return std::string(SERVING_MARK) + address + ":" + std::to_string(port) + "\nprototypes directory: " + folder;
}

std::string private_cookie_name(int port)
{
    return "plorin_" + std::to_string(port);
}

namespace {

// A blank would end the field early and a quote would be taken for the start of the request line;
// the percent sign is included so that decoding is unambiguous. Bytes from 0x80 up pass, which
// keeps UTF-8 names readable.
bool escaped_in_user(unsigned char c)
{
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '%' || c == '[' || c == ']';
}

std::string unescaped_user(std::string_view field)
{
    if (field == "-")
        return {};
    std::string user;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A percent sign without two hex digits after it is kept literally. "%20" gives 2 * 16 + 0
        // = 32, a blank.
        if (field[i] == '%' && i + 2 < field.size() && hex_digit(field[i + 1]) >= 0 && hex_digit(field[i + 2]) >= 0) {
            user += char(hex_digit(field[i + 1]) * 16 + hex_digit(field[i + 2]));
            i += 2;
        } else {
            user += field[i];
        }
    }
    return user;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, and its code point; 0 when
// it starts with no such sequence (a stray byte, an overlong form, a surrogate).
std::size_t utf8_sequence(std::string_view text, char32_t &code_point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        // A smaller second byte would encode something below U+0800, which fits in two bytes.
        if (lead == 0xE0)
            low = 0xA0;
        // From 0xA0 on, the second byte would lead into the surrogates, U+D800 to U+DFFF.
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        // U+10FFFF is F4 8F BF BF; a larger second byte would go past the end of Unicode.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so that no byte beyond the end of the text is read.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 80 8B goes 0x2, 0x80, 0x200B, a zero-width
        // space that hides_or_reorders then catches.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    return length;
}

// Characters that would change how the rest of a line reads rather than show: C1 controls, and
// the invisible ones that reorder or join text (bidirectional overrides and isolates, zero-width
// marks, line and paragraph separators, the byte-order mark, interlinear annotations).
bool hides_or_reorders(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)
        || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

void append_byte_escape(std::string &out, unsigned char c)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
}

} // namespace

void append_shown_safely(std::string &out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
                append_byte_escape(out, c);
            else
                out += char(c);
            ++i;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text.substr(i), code_point);
        if (length == 0) {
            append_byte_escape(out, c);
            // Only the one bad byte is passed over, so a valid sequence right after it is still
            // recognised.
            ++i;
            continue;
        }
        if (hides_or_reorders(code_point)) {
            for (std::size_t k = 0; k < length; ++k)
                append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
}

std::string request_log_line(std::string_view client, std::string_view user, std::string_view when,
                             std::string_view request_line, unsigned status, std::optional<std::uint64_t> bytes)
{
    std::string line;
    line.reserve(client.size() + user.size() + when.size() + request_line.size() + 40);
    line.append(client).append(" - ");
    if (user.empty())
        line += '-';
    // Taken as unsigned char, since a negative char would be widened by "%02X" to more than two
    // digits.
    for (unsigned char c : user) {
        if (escaped_in_user(c)) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            line += escaped;
        } else {
            line += char(c);
        }
    }
    line.append(" [").append(when).append("] \"");
    // Quotes inside the request come out as \x22, so the closing quote written next is the last
    // one on the line, which is where the reader looks for it.
    append_shown_safely(line, request_line);
    line += "\" " + std::to_string(status) + ' ' + (bytes ? std::to_string(*bytes) : std::string("-")) + '\n';
    return line;
}

std::string log_time_text(std::time_t when)
{
    const std::tm tm = utc_time(when);
    char text[40];
    std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    return text;
}

std::optional<logged_request> read_request_log_line(std::string_view line)
{
    const std::size_t open_quote = line.find('"');
    const std::size_t close_quote = line.rfind('"');
    if (open_quote == std::string_view::npos || close_quote <= open_quote)
        return std::nullopt;
    logged_request request;
    const std::size_t client_end = line.find(' ');
    request.client = std::string(line.substr(0, client_end));
    // "client - user [": the user is the third field.
    const std::size_t user_start = client_end == std::string_view::npos ? client_end : line.find(' ', client_end + 1);
    // Both bounds against the opening quote keep blanks inside the request line from being
    // mistaken for field separators; a line with fewer fields simply leaves the user empty.
    if (user_start != std::string_view::npos && user_start < open_quote) {
        const std::size_t user_end = line.find(' ', user_start + 1);
        if (user_end != std::string_view::npos && user_end < open_quote)
            request.user = unescaped_user(line.substr(user_start + 1, user_end - user_start - 1));
    }
    const std::string_view request_line = line.substr(open_quote + 1, close_quote - open_quote - 1);
    const std::size_t method_end = request_line.find(' ');
    if (method_end == std::string_view::npos)
        return std::nullopt;
    request.method = std::string(request_line.substr(0, method_end));
    const std::string_view rest = request_line.substr(method_end + 1);
    // The target ends at the next blank, dropping the protocol version, or runs to the end when
    // none follows.
    request.target = std::string(rest.substr(0, rest.find(' ')));
    std::string_view tail = line.substr(close_quote + 1);
    while (tail.starts_with(' '))
        tail.remove_prefix(1);
    const std::size_t status_end = tail.find(' ');
    const std::string_view status = tail.substr(0, status_end);
    if (std::from_chars(status.data(), status.data() + status.size(), request.status).ec != std::errc())
        return std::nullopt;
    if (status_end != std::string_view::npos) {
        const std::string_view bytes = tail.substr(status_end + 1);
        std::uint64_t count = 0;
        const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), count);
        // The number must fill the whole remainder: "-" leaves the count unset, and so would a
        // line end left on the line.
        if (ec == std::errc() && end == bytes.data() + bytes.size())
            request.bytes = count;
    }
    return request;
}

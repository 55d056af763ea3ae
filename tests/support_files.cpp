/*
 * Makes temporary folders, reads and writes whole files as raw bytes, and unpacks gzip data in
 * memory for the tests.
 */
#include "support_files.h"

#include "common/program_folder.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <zlib.h>

namespace fs = std::filesystem;

std::string make_temp_dir()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder = fs::temp_directory_path() / ("plorin-test-" + std::to_string(random() % 1000000000));
        std::error_code ec;
        // False for a name that already exists as well as for an error, so a clash leads to
        // another draw and the folder returned is always a new one.
        if (fs::create_directory(folder, ec)) {
            const std::u8string text = folder.generic_u8string(); // forward slashes on Windows too
            return std::string(text.begin(), text.end());
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path_from_utf8(path), std::ios::binary) << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string gunzip(const std::string &data)
{
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "not gzip";
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    std::string out;
    int result = Z_OK;
    // Cut-off input ends the loop too: with nothing left to read, inflate returns Z_BUF_ERROR
    // instead of Z_STREAM_END, which gives "broken gzip".
    while (result == Z_OK) {
        char buffer[65536];
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "broken gzip";
}

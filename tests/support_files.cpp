#include "support_files.h"

#include "app/program_folder.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

std::string make_temp_dir()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder = fs::temp_directory_path() / ("plorin-test-" + std::to_string(random() % 1000000000));
        std::error_code ec;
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

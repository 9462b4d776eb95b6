// SPDX-License-Identifier: MIT
// Runs fuzz inputs through a target without libFuzzer, so that the corpora
// are replayed by every ordinary build, with gcc as well as clang.
//   replay_<target> PATH...
// A PATH that is a directory contributes every regular file below it, in
// name order. The exit status is 0 when every input ran; a target that finds
// a broken promise aborts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> inputs;
    if (!std::filesystem::is_directory(path)) {
        inputs.push_back(path);
        return inputs;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code missing;
        if (!std::filesystem::exists(argv[i], missing)) {
            std::cerr << argv[i] << ": no such file or directory\n";
            return 1;
        }
        for (const auto& input : inputsOf(argv[i])) {
            std::ifstream file(input, std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                                  std::istreambuf_iterator<char>()};
            if (!file.good() && !file.eof()) {
                std::cerr << input.string() << ": cannot be read\n";
                return 1;
            }
            // A fresh copy of exactly the input's size, so that a read one
            // byte past the end is caught by AddressSanitizer here as well.
            const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), copy.get());
            LLVMFuzzerTestOneInput(copy.get(), bytes.size());
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::cerr << "no inputs given\n";
        return 1;
    }
    std::cout << "replayed " << replayed << " inputs\n";
    return 0;
}

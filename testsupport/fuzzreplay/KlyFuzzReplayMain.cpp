// Replays seed corpora through a fuzz target's entry point where there is no
// libFuzzer (the Windows builds): every file of every folder (or file) given
// is fed to LLVMFuzzerTestOneInput once, in name order. Exits 0 when all
// ran; a crash ends the program as it would end the fuzzer's replay.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i)
    {
        std::error_code error;
        std::filesystem::path const p(argv[i]);
        if (std::filesystem::is_directory(p, error))
        {
            for (auto const& entry : std::filesystem::directory_iterator(p, error))
                if (entry.is_regular_file(error))
                    files.push_back(entry.path());
        }
        else if (std::filesystem::is_regular_file(p, error))
        {
            files.push_back(p);
        }
        else
        {
            fprintf(stderr, "no such corpus: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty())
    {
        fprintf(stderr, "no inputs\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    for (auto const& f : files)
    {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    }
    printf("%zu inputs replayed\n", files.size());
    return 0;
}

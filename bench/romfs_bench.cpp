// Path lookup in a romfs image of 10^4 files: in one flat directory, and
// spread over 100 directories of 100 files each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "KlyRomFSWriter.h"
#include "path/KlyPath.h"
#include "romfs/KlyRomFS.h"

namespace {

unsigned const kFiles = 10000;

struct Image
{
    std::vector<std::uint8_t> bytes;
    std::vector<KlyPath> paths;
};

// Builds each of the two images once and hands out the stored one afterwards, because the
// benchmark library may call a benchmark function several times. Filled bytes mark an image as
// built.
Image const& image(bool nested)
{
    static Image images[2];
    Image& img = images[nested ? 1 : 0];
    if (!img.bytes.empty())
        return img;
    klytest::RomFSWriter writer;
    std::vector<std::string> names;
    for (unsigned i = 0; i < kFiles; ++i)
    {
        char name[64];
        // File 1234 is model/d012/file01234.bin in the nested image and model/file01234.bin in the
        // flat one.
        if (nested)
            std::snprintf(name, sizeof(name), "model/d%03u/file%05u.bin", i / 100, i);
        else
            std::snprintf(name, sizeof(name), "model/file%05u.bin", i);
        writer.addFile(name, "x");
        names.push_back(name);
    }
    img.bytes = writer.build();
    // Shuffling keeps the lookups from following the order in which the files were written. The
    // fixed seed gives the same order in each run of the program, so results stay comparable.
    std::mt19937 random(7);
    std::shuffle(names.begin(), names.end(), random);
    KlyPath root("/");
    for (std::string const& n : names)
        img.paths.push_back(KlyPath(root, n.c_str()));
    return img;
}

// Times getFile directly on the image, one path per iteration, starting over after the last of the
// 10,000 paths.
void lookup(benchmark::State& state, bool nested)
{
    Image const& img = image(nested);
    KlyRomFS fs(img.bytes.data(), static_cast<unsigned>(img.bytes.size()));
    std::size_t i = 0;
    for (auto _ : state)
    {
        unsigned size = 0;
        benchmark::DoNotOptimize(fs.getFile(img.paths[i], &size));
        if (++i == img.paths.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The whole road of a path test: the overlay list, then the image.
void pathIsFile(benchmark::State& state, bool nested)
{
    Image const& img = image(nested);
    KlyRomFS fs(img.bytes.data(), static_cast<unsigned>(img.bytes.size()));
    kly_osal_fs_add_overlay(&fs);
    std::size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(img.paths[i].isFile());
        if (++i == img.paths.size())
            i = 0;
    }
    // fs is a local object, so the overlay list must drop its pointer before the function returns.
    kly_osal_fs_del_overlay(&fs);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(lookup, flat_10000, false);
BENCHMARK_CAPTURE(lookup, nested_100x100, true);
BENCHMARK_CAPTURE(pathIsFile, flat_10000, false);
BENCHMARK_CAPTURE(pathIsFile, nested_100x100, true);

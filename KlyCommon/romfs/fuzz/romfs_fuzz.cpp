// Mounts the input as a romfs image from memory and walks it: every listing,
// every path test and every byte of every file handed out.
#include <stddef.h>
#include <stdint.h>

#include "path/KlyPath.h"
#include "romfs/KlyRomFS.h"

namespace {

// walk() lists directories down to this depth and goes no deeper, so a directory link that leads
// back to a parent ends after seven nested listings.
unsigned const kMaxDepth = 6;
unsigned const kMaxEntries = 256;

unsigned g_sink = 0;

void touch(KlyRomFS const& fs, KlyPath const& path)
{
    fs.isExisting(path);
    fs.isFile(path);
    unsigned size = 0;
    unsigned char const* data = fs.getFile(path, &size);
    if (data != nullptr)
        for (unsigned i = 0; i < size; ++i)
            g_sink += data[i];
}

// The budget is passed by reference, so the whole recursion shares its 256 entries instead of
// getting a new allowance in each directory.
void walk(KlyRomFS const& fs, KlyPath const& dir, unsigned depth, unsigned& budget)
{
    touch(fs, dir);
    kly::UniquePtr<KlyFSPathRange> range = fs.opendir(dir, kly::container::String());
    if (!range)
        return;
    for (; !range->empty() && budget > 0; range->popFront())
    {
        --budget;
        KlyPath child(dir, range->front());
        touch(fs, child);
        if (depth < kMaxDepth && fs.isDirectory(child))
            walk(fs, child, depth + 1, budget);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The 1 MiB bound also keeps the cast to unsigned below from cutting the size.
    if (size > (1u << 20))
        return 0;
    KlyRomFS fs(data, static_cast<unsigned>(size));
    if (!fs.isReady())
        return 0;
    KlyPath root("/");
    unsigned budget = kMaxEntries;
    walk(fs, root, 0, budget);
    for (char const* p : {"/a", "/dir/file.txt", "/dir/link", "/x/y/z"})
        touch(fs, KlyPath(p));
    // walk() lists without a pattern, so the filtered listing gets its own pass, with a count that
    // ends it even if the range never empties.
    kly::UniquePtr<KlyFSPathRange> png = fs.opendir(root, kly::container::String("*.png"));
    for (unsigned i = 0; png && !png->empty() && i < kMaxEntries; ++i)
        png->popFront();
    return 0;
}

// Image decoding through a model's resourcer against libpng and TurboJPEG
// called directly, and the three-to-four-byte pixel recoders against memcpy
// of the bytes they write.

#include <benchmark/benchmark.h>

#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <turbojpeg.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KlyImageDecoderImpl.h"
#include "KlyImageFixtures.h"
#include "KlyImageLoaderImpl.h"
#include "KlyJpeg.h"
#include "KlyPng.h"
#include "KlyPpm.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceConfigWriter.h"
#include "KlyResourceFile.h"
#include "KlyResourceRecord.h"
#include "KlyResourcerImpl.h"
#include "types/KlyTypeIds.h"

namespace {

// Times full-HD image work and reports each result as megapixels per second over the same pixel
// count, so the figures compare one to one. One PNG and one JPEG are made from the same generated
// colours on first use and then shared. The chain benchmarks build a model whose records name
// those files, ask its resourcer for the decoded form and clear the result after each round. The
// direct ones give the same encoded bytes to the libraries from memory. The recoding and memcpy
// benchmarks use neither file, just buffers filled with one byte value.
unsigned const kWidth = 1920;
unsigned const kHeight = 1080;

// The two files, made once.
struct Files
{
    Files()
    {
        folder = (std::filesystem::temp_directory_path() / ("kly_images_bench_" + std::to_string(rand()))).string();
        std::filesystem::create_directories(folder);
        klytest::PngImage p;
        // Colour type 6 is RGBA in PNG, so a row takes 1920 * 4 = 7680 bytes, the stride that
        // BM_PngDirect gives its row pointers.
        p.colorType = 6;
        p.width = kWidth;
        p.height = kHeight;
        p.rows.resize(static_cast<size_t>(kWidth) * kHeight * 4);
        std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
        for (unsigned y = 0; y < kHeight; ++y)
            for (unsigned x = 0; x < kWidth; ++x)
            {
                uint8_t* q = &p.rows[(static_cast<size_t>(y) * kWidth + x) * 4];
                // The casts keep the low eight bits, so red repeats every 256 columns: x = 300
                // gives 44. Alpha falls by one every eight columns, from 255 at x = 0 to 255 - 239
                // = 16 at x = 1919, and so never reaches zero.
                q[0] = static_cast<uint8_t>(x);
                q[1] = static_cast<uint8_t>(y);
                q[2] = static_cast<uint8_t>((x * y) >> 4);
                q[3] = static_cast<uint8_t>(255 - (x >> 3));
                // The JPEG gets the same colours without the alpha byte, so both files start from
                // one picture.
                memcpy(&rgb[(static_cast<size_t>(y) * kWidth + x) * 3], q, 3);
            }
        png = klytest::writePng(p);
        jpeg = klytest::writeJpeg(kWidth, kHeight, false, rgb, 85);
        klytest::writeImageFile(folder + "/big.png", png);
        klytest::writeImageFile(folder + "/big.jpg", jpeg);
    }
    ~Files()
    {
        std::error_code ignored;
        // The overload with an error_code reports a failed removal there instead of throwing,
        // which a destructor must not do.
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
    klytest::ImageBytes png;
    klytest::ImageBytes jpeg;
};

Files& files()
{
    // Built on the first call, so a run that needs neither file skips the encoding and the disk
    // writes; the folder goes when the static is destroyed at exit.
    static Files f;
    return f;
}

// The restore loader of "image" resources: a file path from attribute 0.
class PathRestore : public KlyResourceLoader
{
public:
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        // Emptied first, so a record without a path hands back an empty reference; status stays as
        // the caller set it.
        out.release();
        KlyResourceRecord const* record = static_cast<KlyResourceRecord const*>(source.get());
        kly::container::String path;
        if (!KlyResourceRecord::getStringAttribute(record, 0, path, KLY_TYPE_STRING))
            return out;
        // The new data carries type, so that field has to be filled in after registration and
        // before the first load.
        out.reset(klyres::createData<KlyResourceFile>(type, this, record->getResourcer(), path.getUTF8()));
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned short type = KLY_RESOURCE_NO_TYPE;
};

// A resourcer with the two files as resources 0 and 1.
struct Model
{
    Model()
        : bytes(config()), resourcer(bytes.data(), static_cast<unsigned>(bytes.size())), stringType("string", KLY_TYPE_STRING)
    {
        attribute = {&stringType, &stringType, "path", "path", {0, 0, 0, 0}, 0};
        // The descriptor holds the addresses of attribute and restore, members of the same object,
        // so a Model must stay where it was built.
        descriptor = {nullptr, nullptr, "image", 1, 1, &attribute, &restore};
        resourcer.registerResourceType(&descriptor);
        // The number can be looked up only once the type is registered; PathRestore::load then
        // gives it to the data it creates.
        restore.type = resourcer.findType("image");
        resourcer.setBasePath(KlyPath(files().folder.c_str()));
        decoder.addDecoder(&png);
        decoder.addDecoder(&ppm);
        decoder.addDecoder(&jpeg);
        loader.installLoader(&resourcer);
        decoder.installDecoder(&resourcer);
        memImage = resourcer.findType("mem_image");
    }
    ~Model()
    {
        // Undone in the reverse order of installing, and while the resourcer still exists, since
        // members are destroyed after this body.
        decoder.uninstallDecoder();
        loader.uninstallLoader();
    }
    static klytest::ImageBytes config()
    {
        klytest::ResourceConfigWriter w;
        w.addType("image");
        // The order of these two calls numbers the resources: the PNG is 0 and the JPEG 1, as
        // BM_PngChain and BM_JpegChain pass them.
        w.addRecord({{0, klytest::AttributeBlockWriter(1).text(0, "big.png").bytes()}});
        w.addRecord({{0, klytest::AttributeBlockWriter(1).text(0, "big.jpg").bytes()}});
        return w.bytes();
    }

    // Must stay declared before resourcer: members are initialised in declaration order, and
    // resourcer is constructed from a pointer to these bytes.
    klytest::ImageBytes bytes;
    KlyResourcerImpl resourcer;
    KlyTypeBase stringType;
    KlyResourceAttributeDescriptor attribute;
    KlyResourceDescriptor descriptor;
    PathRestore restore;
    KlyPng png;
    KlyPpm ppm;
    KlyJpeg jpeg;
    KlyImageLoaderImpl loader;
    KlyImageDecoderImpl decoder;
    unsigned short memImage;
};

void decodeThroughChain(benchmark::State& state, unsigned record)
{
    files();
    Model m;
    // Taken once for all rounds and given back by removeRef after the loop, which is also reached
    // when a failed decode breaks out.
    KlyResourceValue resource = m.resourcer.getResource(record);
    for (auto _ : state)
    {
        KlyResourceDataRef out;
        unsigned status = 0;
        m.resourcer.getResourceFormatData(out, resource, m.memImage, status);
        if (status != 0)
        {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.get());
        // Dropped before the clearing below, so that this loop no longer holds a reference to the
        // decoded image by then.
        out.release();
        // The next round decodes again.
        m.resourcer.clearResourceData(resource);
    }
    m.resourcer.removeRef(resource);
    // An iteration-invariant rate is multiplied by the iterations and divided by the measured
    // time. One round counts 1920 * 1080 / 1e6 = 2.0736, so rounds of 10 ms would show about 207
    // Mpix/s.
    state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PngChain(benchmark::State& state)
{
    decodeThroughChain(state, 0);
}
BENCHMARK(BM_PngChain)->Unit(benchmark::kMillisecond);

void BM_JpegChain(benchmark::State& state)
{
    decodeThroughChain(state, 1);
}
BENCHMARK(BM_JpegChain)->Unit(benchmark::kMillisecond);

struct MemoryReader
{
    // One pointer for each image row, 8640 bytes with 64-bit pointers; BM_PngDirect therefore
    // keeps a single reader on the heap and uses it for all rounds.
    png_bytep rows[kHeight];
    unsigned char const* data;
    size_t size;
    size_t position;
};

void readMemory(png_structp png, png_bytep out, png_size_t n)
{
    MemoryReader* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // The subtraction can't wrap, because position starts at 0 and grows only by an n that passed
    // this test. On a short input png_error doesn't return: it jumps to the setjmp in
    // decodePngDirect.
    if (n > r->size - r->position)
        png_error(png, "short");
    memcpy(out, r->data + r->position, n);
    r->position += n;
}

bool decodePngDirect(MemoryReader* r)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Has to be set before the reading calls, since libpng reports their errors by jumping back
    // here with a nonzero value; the read structures are then freed and false is returned.
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, r, readMemory);
    png_read_info(png, info);
    // No transformation was requested, so rows come out as stored, four bytes a pixel, and fit the
    // rows that the caller laid out.
    png_read_update_info(png, info);
    png_read_image(png, r->rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void BM_PngDirect(benchmark::State& state)
{
    Files& f = files();
    MemoryReader* r = new MemoryReader();
    for (auto _ : state)
    {
        // Allocated and freed inside the loop, so the cost of a fresh pixel buffer is part of the
        // measured round.
        unsigned char* pixels = static_cast<unsigned char*>(malloc(static_cast<size_t>(kWidth) * kHeight * 4));
        for (unsigned y = 0; y < kHeight; ++y)
            r->rows[y] = pixels + static_cast<size_t>(y) * kWidth * 4;
        r->data = f.png.data();
        r->size = f.png.size();
        // The reader is reused and a decode leaves position advanced, so each round has to go back
        // to the first byte.
        r->position = 0;
        if (!decodePngDirect(r))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels);
        free(pixels);
    }
    delete r;
    state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PngDirect)->Unit(benchmark::kMillisecond);

void BM_JpegDirect(benchmark::State& state)
{
    Files& f = files();
    // One handle serves all rounds, which keeps the set-up of the decompressor out of the measured
    // time.
    tjhandle handle = tjInitDecompress();
    for (auto _ : state)
    {
        int w = 0, h = 0, sub = 0, cs = 0;
        tjDecompressHeader3(handle, f.jpeg.data(), f.jpeg.size(), &w, &h, &sub, &cs);
        // Sized from the header just read: 1920 * 1080 * 3 = 6,220,800 bytes. The pitch of w * 3
        // passed below leaves no padding between rows.
        unsigned char* pixels = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * 3));
        if (tjDecompress2(handle, f.jpeg.data(), f.jpeg.size(), pixels, w, w * 3, h, TJPF_RGB, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels);
        free(pixels);
    }
    tjDestroy(handle);
    state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JpegDirect)->Unit(benchmark::kMillisecond);

// A recoder's work on a full-HD rgb image of code 3 or 4: a new buffer of
// the four-byte code, filled from the shared source.
void BM_Recode(benchmark::State& state)
{
    unsigned from = static_cast<unsigned>(state.range(0));
    unsigned to = static_cast<unsigned>(state.range(1));
    KlyImageDecoderImpl decoder;
    KlyImageInfo source(KLY_RESOURCE_NO_TYPE, nullptr);
    source.layout = KLY_IMAGE_LAYOUT_RGB;
    source.code = from;
    source.width = kWidth;
    source.height = kHeight;
    decoder.allocImage(&source);
    memset(source.getPixels(), 0x5A, source.pixelData->getBufferSize());
    for (auto _ : state)
    {
        // A new image each round starts again with the source's code, so there is a conversion to
        // do every time; its destruction at the end of the round is timed too.
        KlyImageInfo image(KLY_RESOURCE_NO_TYPE, nullptr);
        image.copyFields(source);
        if (!decoder.recode(&image, 0, 1, static_cast<int>(to), 9))
            state.SkipWithError("recode failed");
        benchmark::DoNotOptimize(image.getPixels());
    }
    state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
// Each pair is the source code and then the target code, read back as range(0) and range(1).
BENCHMARK(BM_Recode)->Args({4, 5})->Args({4, 6})->Args({3, 5})->Args({3, 6})->Unit(benchmark::kMicrosecond);

// memcpy of the bytes the recoders write, into a fresh buffer as theirs.
void BM_MemcpyFourBytes(benchmark::State& state)
{
    // 1920 * 1080 * 4 = 8,294,400 bytes, well within the unsigned that it is cast to for allocMem.
    size_t n = static_cast<size_t>(kWidth) * kHeight * 4;
    std::vector<uint8_t> source(n, 0x5A);
    for (auto _ : state)
    {
        void* target = KlyMemoryManager::allocMem(static_cast<unsigned>(n));
        memcpy(target, source.data(), n);
        benchmark::DoNotOptimize(target);
        KlyMemoryManager::freeMem(target);
    }
    state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MemcpyFourBytes)->Unit(benchmark::kMicrosecond);

} // namespace

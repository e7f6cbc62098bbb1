/*
 * Decodes "bvg" vector graphics from a mapped file into the record of a KlyVectorImageData. The
 * work is split in two: readHeader makes a new record with the size and the counts, and decode
 * then walks the file with those counts and fills in paths, paints, ramps and stops. decode needs
 * that record and drops it on failure, so readHeader has to run again before another attempt.
 * Structures are copied byte for byte, which is why the build insists on little-endian words and
 * exact structure sizes.
 */
#include "KlyBvg.h"

#include <string.h>

#include "io/KlyByteReader.h"
#include "memory/KlyMemoryManager.h"
#include "KlyMappedFileData.h"
#include "KlyVgConstants.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "vector graphics files are read as little-endian words"
#endif

namespace {

unsigned const kHeaderSize = 28;
unsigned const kPathRecordSize = 120;
unsigned const kPaintSize = 32;
unsigned const kRampSize = 8;
unsigned const kStopSize = 20;

static_assert(sizeof(KlyVectorImagePathRecord) == kPathRecordSize, "path records are read as they are in the file");
static_assert(sizeof(KlyVectorImageGradient) == kPaintSize, "paints are read as they are in the file");
static_assert(sizeof(KlyVectorImageColorRamp) == kRampSize, "ramps are read as they are in the file");
static_assert(sizeof(KlyVectorImageRampStop) == kStopSize, "stops are read as they are in the file");

using kly::utils::io::ByteReader;

// The 28-byte file header.
struct BvgHeader
{
    int32_t version;
    float width;
    float height;
    uint32_t pathCount;
    uint32_t paintCount;
    uint32_t rampCount;
    uint32_t stopCount;
};

// The fields are read in file order and && stops at the first one that is missing, so h may be
// partly filled when this returns false.
bool readBvgHeader(ByteReader r, BvgHeader& h)
{
    return r.readI32(h.version) && r.readF32(h.width) && r.readF32(h.height) && r.readU32(h.pathCount) &&
           r.readU32(h.paintCount) && r.readU32(h.rampCount) && r.readU32(h.stopCount);
}

// A block of n bytes copied from the reader's cursor on; null for n 0 or
// without memory or bytes (ok then tells which).
void* copyBlock(ByteReader& r, uint64_t n, bool& ok)
{
    if (n == 0)
        return nullptr;
    unsigned char const* from = nullptr;
    if (n > r.remaining() || !r.readPointer(static_cast<size_t>(n), from))
    {
        ok = false;
        return nullptr;
    }
    void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(n));
    if (block == nullptr)
    {
        ok = false;
        return nullptr;
    }
    memcpy(block, from, static_cast<size_t>(n));
    return block;
}

// Segment words that are no command (1, relative close, and anything
// beyond the last command) become close path.
uint32_t segmentCommand(uint32_t value)
{
    return (value == 1 || value > KLY_VG_LAST_SEGMENT_COMMAND) ? static_cast<uint32_t>(KLY_VG_CLOSE_PATH) : value;
}

// Reads one path at r's cursor and appends it to the record. The segment words are gone through
// twice: first by a separate reader that works out how many coordinates the commands need, then by
// the copy itself, for which r still stands at the first word.
bool readPath(ByteReader& r, KlyVectorImageRecord& record)
{
    KlyVectorImagePathRecord header;
    if (!r.readBytes(&header, kPathRecordSize))
        return false;
    uint64_t segmentCount = header.segmentCount;
    ByteReader segments;
    if (!r.fits(segmentCount, 4) || !r.subSpan(r.position(), segmentCount * 4, segments))
        return false;
    uint64_t coordinates = 0;
    for (uint64_t i = 0; i < segmentCount; ++i)
    {
        uint32_t w = 0;
        segments.readU32(w);
        // The count uses the same mapping as the stored commands below. If the two differed,
        // coordinateCount would not match what the commands consume.
        coordinates += klyVgSegmentCoordinates(segmentCommand(w));
    }
    uint64_t dashes = header.dashCount;
    // The three arrays are checked together before any memory is taken: 3 segments, 6 coordinates
    // and 2 dashes need 11 words, so 44 bytes must be left.
    if (!r.fits(segmentCount + coordinates + dashes, 4))
        return false;

    KlyVectorImagePath* path = static_cast<KlyVectorImagePath*>(KlyMemoryManager::allocMem(sizeof(KlyVectorImagePath)));
    if (path == nullptr)
        return false;
    path->record = header;
    path->coordinateCount = static_cast<uint32_t>(coordinates);
    path->segments = nullptr;
    path->coordinates = nullptr;
    path->dashes = nullptr;
    bool ok = true;
    // copyBlock only ever clears ok, so one test after the three calls catches a failure in any of
    // them. A part with a count of 0 stays null and is no failure.
    path->segments = static_cast<uint32_t*>(copyBlock(r, segmentCount * 4, ok));
    path->coordinates = static_cast<float*>(copyBlock(r, coordinates * 4, ok));
    path->dashes = static_cast<float*>(copyBlock(r, dashes * 4, ok));
    if (ok && path->segments != nullptr)
    {
        for (uint64_t i = 0; i < segmentCount; ++i)
            path->segments[i] = segmentCommand(path->segments[i]);
    }
    // The path belongs to this function until Append succeeds, and to the record afterwards; only
    // a path that was not appended is freed here.
    if (!ok || !record.paths.Append(path))
    {
        KlyMemoryManager::freeMem(path->segments);
        KlyMemoryManager::freeMem(path->coordinates);
        KlyMemoryManager::freeMem(path->dashes);
        KlyMemoryManager::freeMem(path);
        return false;
    }
    return true;
}

// Fills the record from the whole file, with the counts that readHeader stored in it. On false the
// record keeps the parts read so far, and decode drops it.
bool readParts(unsigned char const* data, uint64_t size, KlyVectorImageRecord& record)
{
    ByteReader r(data, static_cast<size_t>(size));
    // The parts of fixed size must fit before anything is read: counts
    // from a cut or forged header take no memory.
    uint64_t fixed = kHeaderSize + static_cast<uint64_t>(record.pathCount) * kPathRecordSize +
                     static_cast<uint64_t>(record.paintCount) * kPaintSize +
                     static_cast<uint64_t>(record.rampCount) * kRampSize +
                     static_cast<uint64_t>(record.stopCount) * kStopSize;
    // One path, two paints, one ramp and two stops need 28 + 120 + 64 + 8 + 40 = 260 bytes. The
    // 32-bit counts are widened first, so the sum cannot wrap.
    if (fixed > size || !r.seek(kHeaderSize))
        return false;
    for (uint32_t i = 0; i < record.pathCount; ++i)
    {
        if (!readPath(r, record))
            return false;
    }
    uint64_t rest = static_cast<uint64_t>(record.paintCount) * kPaintSize +
                    static_cast<uint64_t>(record.rampCount) * kRampSize +
                    static_cast<uint64_t>(record.stopCount) * kStopSize;
    // The segments, coordinates and dashes of the paths have used bytes that the first check did
    // not count, so the remaining parts are checked again.
    if (!r.fits(rest, 1))
        return false;
    for (uint32_t i = 0; i < record.paintCount; ++i)
    {
        bool ok = true;
        KlyVectorImageGradient* paint = static_cast<KlyVectorImageGradient*>(copyBlock(r, kPaintSize, ok));
        // The size is never 0 here, so null can only mean failure and ok needs no look.
        if (paint == nullptr)
            return false;
        if (!record.paints.Append(paint))
        {
            KlyMemoryManager::freeMem(paint);
            return false;
        }
    }
    for (uint32_t i = 0; i < record.rampCount; ++i)
    {
        KlyVectorImageColorRamp ramp;
        if (!r.readBytes(&ramp, kRampSize))
            return false;
        // A ramp names its stops in the stop array: they must be there.
        if (static_cast<uint64_t>(ramp.firstStop) + ramp.stopCount > record.stopCount)
            return false;
        if (!record.ramps.Append(ramp))
            return false;
    }
    bool ok = true;
    record.stops = static_cast<KlyVectorImageRampStop*>(
        copyBlock(r, static_cast<uint64_t>(record.stopCount) * kStopSize, ok));
    // Without stops the pointer stays null and ok stays true: such a file is complete.
    return ok;
}

} // namespace

KlyBvg::KlyBvg() {}

KlyBvg::~KlyBvg() {}

// Goes by the last three letters of the path, in lower case only; the content is not looked at.
bool KlyBvg::canDecode(KlyMappedFileData const* source)
{
    if (source == nullptr)
        return false;
    char const* path = source->getPath().getUTF8();
    if (path == nullptr)
        return false;
    size_t n = strlen(path);
    return n > 3 && strcmp(path + n - 3, "bvg") == 0;
}

void KlyBvg::readHeader(KlyMappedFileData const* source, KlyVectorImageData* data)
{
    if (source == nullptr || data == nullptr || source->getData() == nullptr || source->getDataSize() <= kHeaderSize)
        return;
    BvgHeader h;
    if (!readBvgHeader(ByteReader(source->getData(), source->getDataSize()), h))
        return;
    data->width = klyVectorSize(h.width);
    data->height = klyVectorSize(h.height);
    // The old record goes before the version test. A file of a version above 2 thus leaves a size
    // but no record, and decode refuses it.
    data->dropRecord();
    if (h.version > 2)
        return;
    KlyVectorImageRecord* record = klyNewVectorRecord();
    if (record == nullptr)
        return;
    record->version = static_cast<uint32_t>(h.version);
    record->width = h.width;
    record->height = h.height;
    record->pathCount = h.pathCount;
    record->paintCount = h.paintCount;
    record->rampCount = h.rampCount;
    record->stopCount = h.stopCount;
    record->valid = 1;
    data->record = record;
}

// Gives 0 x 0 whenever the header cannot be read. The version is not tested, unlike in readHeader.
void KlyBvg::getSize(KlyMappedFileData const* source, int32_t& width, int32_t& height)
{
    width = 0;
    height = 0;
    if (source == nullptr || source->getData() == nullptr || source->getDataSize() <= kHeaderSize)
        return;
    BvgHeader h;
    if (!readBvgHeader(ByteReader(source->getData(), source->getDataSize()), h))
        return;
    width = klyVectorSize(h.width);
    height = klyVectorSize(h.height);
}

bool KlyBvg::decode(KlyMappedFileData const* source, KlyVectorImageData* data)
{
    if (source == nullptr || data == nullptr || data->record == nullptr)
        return false;
    // A file without paths counts as failed, just like one whose parts do not fit.
    if (source->getData() == nullptr || source->getDataSize() == 0 || data->record->pathCount == 0 ||
        !readParts(source->getData(), source->getDataSize(), *data->record))
    {
        // Nothing of a file that does not hold what it promises is kept.
        data->dropRecord();
        return false;
    }
    data->record->valid = 1;
    return true;
}

// Has nothing to reserve: readPath and readParts take memory part by part while decoding.
bool KlyBvg::allocate(KlyVectorImageData* data)
{
    return true;
}

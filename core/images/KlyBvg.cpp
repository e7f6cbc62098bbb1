#include "KlyBvg.h"

#include <string.h>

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

uint32_t word(unsigned char const* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

float real(unsigned char const* p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

// A block of n bytes copied from the file; null for n 0 or without memory
// (ok then tells which).
void* copyBlock(unsigned char const* from, uint64_t n, bool& ok)
{
    if (n == 0)
        return nullptr;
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

bool readPath(unsigned char const* data, uint64_t size, uint64_t& position, KlyVectorImageRecord& record)
{
    if (position + kPathRecordSize > size)
        return false;
    KlyVectorImagePathRecord header;
    memcpy(&header, data + position, kPathRecordSize);
    uint64_t segmentsAt = position + kPathRecordSize;
    uint64_t segmentCount = header.segmentCount;
    if (segmentsAt + segmentCount * 4 > size)
        return false;
    uint64_t coordinates = 0;
    for (uint64_t i = 0; i < segmentCount; ++i)
        coordinates += klyVgSegmentCoordinates(segmentCommand(word(data + segmentsAt + 4 * i)));
    uint64_t coordinatesAt = segmentsAt + segmentCount * 4;
    uint64_t dashesAt = coordinatesAt + coordinates * 4;
    uint64_t end = dashesAt + static_cast<uint64_t>(header.dashCount) * 4;
    if (end > size)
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
    path->segments = static_cast<uint32_t*>(copyBlock(data + segmentsAt, segmentCount * 4, ok));
    path->coordinates = static_cast<float*>(copyBlock(data + coordinatesAt, coordinates * 4, ok));
    path->dashes = static_cast<float*>(copyBlock(data + dashesAt, static_cast<uint64_t>(header.dashCount) * 4, ok));
    if (ok && path->segments != nullptr)
    {
        for (uint64_t i = 0; i < segmentCount; ++i)
            path->segments[i] = segmentCommand(path->segments[i]);
    }
    if (!ok || !record.paths.Append(path))
    {
        KlyMemoryManager::freeMem(path->segments);
        KlyMemoryManager::freeMem(path->coordinates);
        KlyMemoryManager::freeMem(path->dashes);
        KlyMemoryManager::freeMem(path);
        return false;
    }
    position = end;
    return true;
}

bool readParts(unsigned char const* data, uint64_t size, KlyVectorImageRecord& record)
{
    // The parts of fixed size must fit before anything is read: counts
    // from a cut or forged header take no memory.
    uint64_t fixed = kHeaderSize + static_cast<uint64_t>(record.pathCount) * kPathRecordSize +
                     static_cast<uint64_t>(record.paintCount) * kPaintSize +
                     static_cast<uint64_t>(record.rampCount) * kRampSize +
                     static_cast<uint64_t>(record.stopCount) * kStopSize;
    if (fixed > size)
        return false;
    uint64_t position = kHeaderSize;
    for (uint32_t i = 0; i < record.pathCount; ++i)
    {
        if (!readPath(data, size, position, record))
            return false;
    }
    uint64_t paintsEnd = position + static_cast<uint64_t>(record.paintCount) * kPaintSize;
    uint64_t rampsEnd = paintsEnd + static_cast<uint64_t>(record.rampCount) * kRampSize;
    uint64_t stopsEnd = rampsEnd + static_cast<uint64_t>(record.stopCount) * kStopSize;
    if (stopsEnd > size)
        return false;
    for (uint32_t i = 0; i < record.paintCount; ++i)
    {
        bool ok = true;
        KlyVectorImageGradient* paint =
            static_cast<KlyVectorImageGradient*>(copyBlock(data + position + i * static_cast<uint64_t>(kPaintSize), kPaintSize, ok));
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
        memcpy(&ramp, data + paintsEnd + i * static_cast<uint64_t>(kRampSize), kRampSize);
        // A ramp names its stops in the stop array: they must be there.
        if (static_cast<uint64_t>(ramp.firstStop) + ramp.stopCount > record.stopCount)
            return false;
        if (!record.ramps.Append(ramp))
            return false;
    }
    bool ok = true;
    record.stops = static_cast<KlyVectorImageRampStop*>(
        copyBlock(data + rampsEnd, static_cast<uint64_t>(record.stopCount) * kStopSize, ok));
    return ok;
}

} // namespace

KlyBvg::KlyBvg() {}

KlyBvg::~KlyBvg() {}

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
    unsigned char const* bytes = source->getData();
    int32_t version = static_cast<int32_t>(word(bytes));
    float width = real(bytes + 4);
    float height = real(bytes + 8);
    data->width = klyVectorSize(width);
    data->height = klyVectorSize(height);
    data->dropRecord();
    if (version > 2)
        return;
    KlyVectorImageRecord* record = klyNewVectorRecord();
    if (record == nullptr)
        return;
    record->version = static_cast<uint32_t>(version);
    record->width = width;
    record->height = height;
    record->pathCount = word(bytes + 12);
    record->paintCount = word(bytes + 16);
    record->rampCount = word(bytes + 20);
    record->stopCount = word(bytes + 24);
    record->valid = 1;
    data->record = record;
}

void KlyBvg::getSize(KlyMappedFileData const* source, int32_t& width, int32_t& height)
{
    width = 0;
    height = 0;
    if (source == nullptr || source->getData() == nullptr || source->getDataSize() <= kHeaderSize)
        return;
    width = klyVectorSize(real(source->getData() + 4));
    height = klyVectorSize(real(source->getData() + 8));
}

bool KlyBvg::decode(KlyMappedFileData const* source, KlyVectorImageData* data)
{
    if (source == nullptr || data == nullptr || data->record == nullptr)
        return false;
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

bool KlyBvg::allocate(KlyVectorImageData* data)
{
    return true;
}

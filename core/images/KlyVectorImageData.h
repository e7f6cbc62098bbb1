#ifndef KLY_VECTOR_IMAGE_DATA_H
#define KLY_VECTOR_IMAGE_DATA_H

#include <stdint.h>

#include "container/KlyChunkArray.h"
#include "KlyResourceData.h"

// The records of a vector graphics file as the file holds them. Enumerated
// fields carry OpenVG 1.1 values (KlyVgConstants.h).

// One path's drawing parameters (120 bytes in the file).
struct KlyVectorImagePathRecord
{
    float pathMatrix[9];   // path to surface, OpenVG matrix order
    float paintMatrix[9];  // fill paint to user (not applied when identity)
    uint32_t reserved[2];  // carried, not read
    float lineWidth;
    uint32_t capStyle;
    uint32_t joinStyle;
    float miterLimit;      // used with KLY_VG_JOIN_MITER
    int32_t strokePaint;   // index into the paints; out of range: no stroke
    int32_t fillPaint;     // index into the paints; out of range: no fill
    uint32_t fillRule;
    uint32_t segmentCount;
    float dashPhase;
    uint32_t dashCount;
};

// A path: its record, the segment commands, the coordinates they take and
// the dash pattern. The arrays are blocks of the memory manager (null when
// empty).
struct KlyVectorImagePath
{
    KlyVectorImagePathRecord record;
    uint32_t* segments;
    uint32_t coordinateCount;
    float* coordinates;
    float* dashes;
};

// A paint (32 bytes in the file): a colour (geometry = red, green, blue,
// alpha), a linear gradient (x0, y0, x1, y1) or a radial gradient (centre x,
// centre y, focus x, focus y, radius).
struct KlyVectorImageGradient
{
    uint32_t paintType;
    uint32_t rampIndex;
    float geometry[5];
    uint32_t spreadMode;
};

// A colour ramp: its stops in the stop array.
struct KlyVectorImageColorRamp
{
    uint32_t stopCount;
    uint32_t firstStop;
};

// A ramp stop: offset, red, green, blue, alpha.
struct KlyVectorImageRampStop
{
    float values[5];
};

// A decoded vector image.
struct KlyVectorImageRecord
{
    uint8_t valid;
    uint32_t version;
    float width;
    float height;
    uint32_t pathCount;
    uint32_t paintCount;
    uint32_t rampCount;
    uint32_t stopCount;
    KlyVectorImageRampStop* stops;
    KlyChunkArray<KlyVectorImagePath*> paths;
    KlyChunkArray<KlyVectorImageGradient*> paints;
    KlyChunkArray<KlyVectorImageColorRamp> ramps;

    // Reads the records of the lists (null beyond their ends).
    KlyVectorImagePath const* getPath(unsigned index) const;
    KlyVectorImageGradient const* getPaint(unsigned index) const;
    bool getRamp(unsigned index, KlyVectorImageColorRamp& ramp) const;
};

// A new empty record; null when memory runs out.
KlyVectorImageRecord* klyNewVectorRecord();
// Frees the record with its lists and arrays.
void klyFreeVectorRecord(KlyVectorImageRecord* record);

// A header size as an integer: truncated toward zero, NaN and negative
// values 0, values beyond the 32-bit range its largest value.
int32_t klyVectorSize(float value);

// "vector_mem_image" data: the record (null until a header was read) and
// the image's width and height.
class KlyVectorImageData : public KlyResourceData
{
public:
    KlyVectorImageData(unsigned short typeId, KlyResourceLoader* owner);
    // Frees the record.
    ~KlyVectorImageData() override;

    // The record's address.
    uint32_t getHash() const override;
    // Both share the record.
    bool equals(KlyResourceData const& other) const override;

    // Frees the record and forgets it.
    void dropRecord();

    KlyVectorImageRecord* record;
    int32_t width;
    int32_t height;
};

#endif

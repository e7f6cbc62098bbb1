#ifndef KLY_BVG_H
#define KLY_BVG_H

#include "KlyVectorImageDecoderImpl.h"

// Vector graphics files (extension "bvg", little-endian 4-byte fields): a
// 28-byte header (version, width, height, path, paint, ramp and stop
// counts), then the paths (record, segment commands, coordinates, dash
// pattern), the paints, the ramps and the stops. Every part is checked
// against the file's size before it is read or memory is taken for it.
class KlyBvg : public KlyVectorFormatDecoder
{
public:
    KlyBvg();
    ~KlyBvg();

    bool canDecode(KlyMappedFileData const* source) override;
    void readHeader(KlyMappedFileData const* source, KlyVectorImageData* data) override;
    void getSize(KlyMappedFileData const* source, int32_t& width, int32_t& height) override;
    bool decode(KlyMappedFileData const* source, KlyVectorImageData* data) override;
    bool allocate(KlyVectorImageData* data) override;
};

#endif

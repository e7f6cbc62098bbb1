#ifndef ZORV_QW3D_READER_H
#define ZORV_QW3D_READER_H

#include <stdint.h>

#include "io/KlyStream.h"
#include "zorv/Scene.h"

namespace zorv {

// Where the reader sends its messages: level 0 information, level 2 errors.
struct QW3DReport
{
    void* user;
    void (*function)(void* user, int level, char const* text);
};

// Reads a QW3D model file into an empty scene. The whole file is checked
// against its bounds: every chunk must end within its parent and the file,
// every count must fit the bytes of its record, and a reference resolves
// only to an object of the kind it names.
class QW3DReader
{
public:
    // Seeks the stream to 0 first. On failure the objects read so far stay
    // in the scene, no reference is resolved and no root is set.
    static kly::utils::io::ErrorCode read(kly::utils::io::Stream& stream, scenegraph::Scene& scene,
                                          QW3DReport const* report);
    // "kly::utils::io::Success" ... or "Unknown".
    static char const* errorName(int code);
};

} // namespace zorv

#endif

#ifndef KLY_IMAGE_FILE_MAPPING_H
#define KLY_IMAGE_FILE_MAPPING_H

#include "container/KlyString.h"
#include "KlyMappedFileData.h"

namespace klyimg {

// The file path of a file resource ("image", "vectorimage"); false when the
// data is no file data.
bool sourcePath(KlyResourceDataRef const& source, kly::container::String& path);

// Maps the file at path as data of the type, owned by owner, with the
// traces (on KLY_Loader_Image, texts starting with "[" + where + "]") and
// reports of the image loaders. Status 0 with ready data, 1 for a missing
// file, 5 for a path that is no file, 2 with data whose file could not be
// opened, 3 without memory; null for every status but 0 and 2.
KlyMappedFileData* mapImageFile(char const* where, kly::container::String const& path, unsigned short typeId,
                                KlyResourceLoader* owner, unsigned& status);

} // namespace klyimg

#endif

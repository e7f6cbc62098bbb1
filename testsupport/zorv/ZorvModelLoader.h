#ifndef ZORV_MODEL_LOADER_H
#define ZORV_MODEL_LOADER_H

#include <map>
#include <string>
#include <vector>

#include "ZorvMemoryImages.h"
#include "container/KlyString.h"
#include "io/KlyMemoryStream.h"
#include "zorv/QW3DReader.h"

namespace zorvtest {

// A resource loader whose models are QW3D files in memory under a path by
// resource handle, and whose image files are decoded images by path.
// Loads are counted and the image paths asked for are kept.
class MemoryModelLoader : public MemoryImageLoader
{
public:
    struct ModelFile
    {
        std::string path;
        std::vector<uint8_t> bytes;
    };

    bool loadModel(zorv::Allocator&, KlyResourceValue resource, zorv::scenegraph::Scene& scene,
                   kly::container::String& path) override
    {
        ++modelLoads;
        auto it = models.find(resource);
        if (it == models.end() || failModels)
            return false;
        kly::utils::io::Memory stream(kly::container::String("model"));
        stream.open();
        if (!it->second.bytes.empty())
            stream.write(it->second.bytes.data(), static_cast<unsigned>(it->second.bytes.size()), nullptr);
        if (zorv::QW3DReader::read(stream, scene, nullptr) != kly::utils::io::Success)
            return false;
        path.appendUTF8(it->second.path.c_str());
        return true;
    }
    bool loadImageFile(char const* path, KlyResourceDataRef& out) override
    {
        imagePaths.push_back(path != nullptr ? path : "");
        auto it = files.find(path != nullptr ? path : "");
        if (it != files.end())
        {
            out = it->second;
            return true;
        }
        if (!anyFile.isNull())
        {
            out = anyFile;
            return true;
        }
        out.release();
        return false;
    }

    std::map<KlyResourceValue, ModelFile> models;
    std::map<std::string, KlyResourceDataRef> files;
    // Answered for every other path when set.
    KlyResourceDataRef anyFile;
    std::vector<std::string> imagePaths;
    unsigned modelLoads = 0;
    bool failModels = false;
};

} // namespace zorvtest

#endif

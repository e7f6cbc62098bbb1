/*
 * Gets the path out of a file resource and turns a path into mapped file data. The mapping
 * function tests existence, then file kind, then the mapping itself, and the first test that fails
 * ends the work with its own status and a warning report. No state is kept between calls.
 */
#include "KlyImageFileMapping.h"

#include "path/KlyPath.h"
#include "KlyImageReport.h"
#include "KlyImageTraceChannels.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyResourcer.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace klyimg {

// The class is checked before the cast, since only ClassFile data can be read as a
// KlyResourceFile. On false the path is left as the caller passed it.
bool sourcePath(KlyResourceDataRef const& source, kly::container::String& path)
{
    if (source.isNull() || source->getDataClass() != KlyResourceData::ClassFile)
        return false;
    static_cast<KlyResourceFile const*>(source.get())->getPath(path);
    return true;
}

KlyMappedFileData* mapImageFile(char const* where, kly::container::String const& path, unsigned short typeId,
                                KlyResourceLoader* owner, unsigned& status)
{
    // This status stands when createData returns null, as that return sets none of its own.
    status = KLY_RESOURCE_LOADER_FAILED;
    klyres::trace(KLY_Loader_Image, TraceLevelDebug, "[", where, "] loading ", path);
    KlyPath file(path);
    // Existence is tested before the file kind so that a missing path gets its own status and
    // message.
    if (!file.isExisting())
    {
        klyres::trace(KLY_Loader_Image, TraceLevelWarning, "[", where, "] file ", path, " does not exist");
        report(KlyReportMsgData::MsgTypeWarning, "Kly_Loader_Image", "Could not load image. '", path,
               "' does not exist.");
        status = KLY_RESOURCE_FILE_MISSING;
        return nullptr;
    }
    if (!file.isFile())
    {
        klyres::trace(KLY_Loader_Image, TraceLevelWarning, "[", where, "] file ", path, " is not a file");
        report(KlyReportMsgData::MsgTypeWarning, "Kly_Loader_Image", "Could not load image. '", path,
               "' is not a file.");
        status = KLY_RESOURCE_NO_PATH;
        return nullptr;
    }
    KlyMappedFileData* data = klyres::createData<KlyMappedFileData>(typeId, owner, path);
    if (data == nullptr)
        return nullptr;
    // Data whose file could not be opened is still returned, so callers must go by the status and
    // not by the pointer alone.
    if (data->isReady())
    {
        klyres::trace(KLY_Loader_Image, TraceLevelDebug, "[", where, "] successfully loaded ", path);
        status = KLY_RESOURCE_OK;
    }
    else
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[", where, "] file ", path, " could not be opened");
        report(KlyReportMsgData::MsgTypeWarning, "Kly_Loader_Image", "Could not load image. '", path,
               "' could not be opened.");
        status = KLY_RESOURCE_CANNOT_OPEN;
    }
    return data;
}

} // namespace klyimg

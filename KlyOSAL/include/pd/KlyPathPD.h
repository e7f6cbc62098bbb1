#ifndef KLY_PATH_PD_H
#define KLY_PATH_PD_H

#include "KlyExport.h"

namespace kly {
namespace container {
class String;
}
}

// The platform's side of paths: separators, the directories relative paths
// start from, attribute tests and changes to the file system. Texts are
// UTF-8; paths handed to the tests and changes are normalised KlyPath texts.
class KLY_EXPORT KlyPathPD
{
public:
#if defined(_WIN32)
    static constexpr char Separator = '\\';
    // A path longer than this many code points has a parent ("C:").
    static constexpr unsigned RootCodePoints = 2;
    // Working buffer when a normalisation buffer cannot be allocated.
    static constexpr unsigned FixedBufferSize = 260;
    static bool isSeparator(char c) { return c == '\\' || c == '/'; }
    // Absolute: the first character is not a separator and the second is ':'.
    static bool isAbsolute(char const* text)
    {
        return text != nullptr && text[0] != 0 && !isSeparator(text[0]) && text[1] == ':';
    }
#else
    static constexpr char Separator = '/';
    static constexpr unsigned RootCodePoints = 1;
    static constexpr unsigned FixedBufferSize = 4096;
    static bool isSeparator(char c) { return c == '/'; }
    static bool isAbsolute(char const* text) { return text != nullptr && text[0] == '/'; }
#endif

    // Directory of the process's executable, without a trailing separator.
    // On the device build, when the executable's link cannot be read, the
    // working directory. False (out empty) when neither can be found.
    static bool getExecutableDirectory(kly::container::String& out);
    // The current working directory; false (out empty) when it cannot be read.
    static bool getWorkingDirectory(kly::container::String& out);
    // The directory relative paths are resolved against: the executable's
    // directory on Windows, the working directory on the device build.
    static bool getBaseDirectory(kly::container::String& out);

    // Attribute tests of the platform's file system (symbolic links are
    // followed).
    static bool isExisting(char const* path);
    static bool isFile(char const* path);
    static bool isDirectory(char const* path);

    // Creates one directory; true when it was created.
    static bool makeDirectory(char const* path);

    enum RemoveResult
    {
        RemoveDone = 0,
        RemoveMissing = 1,
        RemoveFailed = 2
    };
    // Deletes a file, a symbolic link (never its target) or a directory with
    // everything in it, depth first; stops at the first failure.
    static RemoveResult removeTree(char const* path);
};

#endif

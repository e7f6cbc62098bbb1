#ifndef KLY_ROMFS_H
#define KLY_ROMFS_H

#include "KlyExport.h"
#include "path/KlyFSOverlay.h"

// A read-only image in the Linux romfs format (big-endian, 16-byte aligned
// headers, magic "-rom1fs-"; checksums are not checked) used as a
// file-system overlay. The image's root directory stands for the root of
// the normalised path: the drive on Windows (an image that serves
// C:\models\x.bin holds models/x.bin), '/' on the device build.
//
// Images come from outside, so every read stays inside the image: headers
// must lie wholly inside it, names must end inside it, file data must start
// and end inside it, and every walk along next links or hard links is
// bounded, so a damaged image answers "not found" and never reads past its
// end. Files and names are handed out in place, never copied.
//
// The object does not own the image memory: whoever mounts it keeps the
// image alive and unchanged while it is open.
class KLY_EXPORT KlyRomFS : public KlyFSOverlay
{
public:
    KlyRomFS();
    KlyRomFS(void const* data, unsigned size);
    // Leaves the overlay list when it is still there.
    ~KlyRomFS() override;

    // Replaces the image; true when the new image is valid.
    bool open(void const* data, unsigned size);
    void close();
    bool isReady() const { return m_root != 0; }

    unsigned char const* getFile(KlyPath const& path, unsigned* size) const override;
    bool isExisting(KlyPath const& path) const override;
    bool isFile(KlyPath const& path) const override;
    bool isDirectory(KlyPath const& path) const override;
    kly::UniquePtr<KlyFSPathRange> opendir(KlyPath const& directory,
                                           kly::container::String const& pattern) const override;

    // The listing pattern rule: '?' takes one character, '*' takes one
    // character and then every further one up to the first occurrence of
    // the character that follows it in the pattern (no backtracking);
    // trailing stars may take nothing.
    static bool matchPattern(char const* pattern, char const* name);

private:
    // Header offset of the entry a path resolves to; 0 when it does not
    // exist.
    unsigned resolve(KlyPath const& path) const;

    unsigned char const* m_data;
    unsigned m_size;
    // Offset of the first header of the root directory; 0 = no image.
    unsigned m_root;
};

#endif

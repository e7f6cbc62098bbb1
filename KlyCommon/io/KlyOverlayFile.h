#ifndef KLY_OVERLAY_FILE_H
#define KLY_OVERLAY_FILE_H

#include "KlyExport.h"
#include "io/KlyFileImpl.h"

// A file inside a mounted file-system overlay, read in place. The data is
// read-only image memory: writes are refused and never change the image.
class KLY_EXPORT KlyOverlayFile : public KlyFileImpl
{
public:
    enum : unsigned { Kind = 1 };

    KlyOverlayFile();
    KlyOverlayFile(KlyPath const& path, unsigned mode);
    ~KlyOverlayFile() override;
    KlyOverlayFile(KlyOverlayFile const&) = delete;
    KlyOverlayFile& operator=(KlyOverlayFile const&) = delete;

    // The mode is not used. The first overlay (in list order) that gives
    // data for the path supplies the file. False when a file is open
    // already or no overlay has the file.
    bool open(kly::container::String const& path, unsigned mode) override;
    bool open(char const* path, unsigned mode) override;
    bool open(KlyPath const& path, unsigned mode) override;
    void close() override;
    void occupy(KlyFileImpl& other) override;
    bool isReady() const override { return m_data != nullptr; }
    // min(count, size - position) bytes; 0 at or beyond the end.
    unsigned read(void* buffer, unsigned count) override;
    // Always Error.
    unsigned write(void const* buffer, unsigned count) override;
    // Positions beyond the end are allowed (reads there give 0 bytes);
    // positions before the start are refused.
    unsigned seek(int offset, unsigned origin) override;
    unsigned size() override;
    bool flush() override { return true; }
    unsigned implementationKind() const override { return Kind; }

private:
    unsigned char const* m_data;
    unsigned m_size;
    unsigned m_position;
};

#endif

#ifndef KLY_FILE_PD_H
#define KLY_FILE_PD_H

#include <stdint.h>

#include "KlyExport.h"
#include "io/KlyFileImpl.h"

// A file of the platform's file system, read and written piecewise.
//
// The open mode is the bit set of KlyFileImpl::Mode on every build:
//   read (1), write (2): the access; append (16) and truncate (8) imply write;
//   create (4) with truncate (8): create the file or empty it;
//   create (4) alone: create a new file, failing when it exists;
//   truncate (8) alone: empty an existing file;
//   neither: open an existing file;
//   append (16): every write goes to the end.
// On the device build the bits are mapped to O_RDONLY, O_WRONLY, O_RDWR,
// O_CREAT, O_EXCL, O_TRUNC and O_APPEND; new files get the permissions 0660
// and the descriptor is close-on-exec. A mode without access bits opens for
// reading there.
//
// The String and text forms take the text as it is; the KlyPath form uses
// the normalised path. Argument checks, the read and write loops and occupy
// are common code (KlyOSAL/common); each platform gives only the system
// calls (KlyFileNativePD.h).
class KLY_EXPORT KlyFilePD : public KlyFileImpl
{
public:
    enum : unsigned { Kind = 2 };

    KlyFilePD();
    KlyFilePD(KlyPath const& path, unsigned mode);
    KlyFilePD(kly::container::String const& path, unsigned mode);
    KlyFilePD(char const* path, unsigned mode);
    ~KlyFilePD() override;
    KlyFilePD(KlyFilePD const&) = delete;
    KlyFilePD& operator=(KlyFilePD const&) = delete;

    bool open(kly::container::String const& path, unsigned mode) override;
    // False when a file is open already.
    bool open(char const* path, unsigned mode) override;
    bool open(KlyPath const& path, unsigned mode) override;
    void close() override;
    void occupy(KlyFileImpl& other) override;
    bool isReady() const override;
    // Reads until count bytes are in or the file ends; Error when a read
    // fails (also after some bytes were read).
    unsigned read(void* buffer, unsigned count) override;
    // Writes until count bytes are out or a write makes no progress; Error
    // when a write fails.
    unsigned write(void const* buffer, unsigned count) override;
    unsigned seek(int offset, unsigned origin) override;
    unsigned size() override;
    bool flush() override;
    unsigned implementationKind() const override { return Kind; }

    // The platform's file: a descriptor on the device build, a HANDLE on
    // Windows.
    typedef intptr_t Handle;
    static constexpr Handle NoHandle = -1;

private:
    Handle m_handle;
    // Opened with ModeAppend: every write goes to the end.
    bool m_append;
};

#endif

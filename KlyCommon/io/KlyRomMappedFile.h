#ifndef KLY_ROM_MAPPED_FILE_H
#define KLY_ROM_MAPPED_FILE_H

#include "KlyExport.h"
#include "container/KlyString.h"
#include "pd/KlyMappedFilePD.h"
#include "util/KlyFunctor.h"

class KlyPath;

// A whole file mapped read-only, or, when a mounted overlay holds the path,
// the file's bytes inside the overlay's image. Readers parse the bytes in
// place; nothing is copied.
//
// The bytes from data() stay valid and unchanged until close, the next open
// or destruction; bytes of an overlay until the overlay is unmounted.
//
// Process-wide totals count the bytes mapped from the platform's files
// (overlay data is not counted), for the memory report.
class KLY_EXPORT KlyRomMappedFile
{
public:
    // (line start, length, line index) -> false to stop.
    typedef KlyFunctor3<bool, char const*, unsigned, unsigned> LineCallback;

    KlyRomMappedFile();
    explicit KlyRomMappedFile(KlyPath const& path);
    explicit KlyRomMappedFile(kly::container::String const& path);
    explicit KlyRomMappedFile(char const* path);
    ~KlyRomMappedFile();
    KlyRomMappedFile(KlyRomMappedFile const&) = delete;
    KlyRomMappedFile& operator=(KlyRomMappedFile const&) = delete;

    // Closes any current mapping, then maps the file. Test isReady.
    void open(KlyPath const& path);
    void open(kly::container::String const& path);
    void open(char const* path);
    // As open; the result is isReady.
    bool mapFile(KlyPath const& path);
    void close();
    // The same as close.
    void unmapFile() { close(); }

    bool isReady() const { return m_data != nullptr; }
    unsigned char const* data() const { return m_data; }
    unsigned size() const { return m_size; }

    // The line at cursor: the bytes up to (not including) the first 0,
    // carriage return or line feed; the cursor moves past that one byte or
    // to the end of the data. False when nothing is mapped or the cursor is
    // not inside the data.
    bool readLine(char const*& cursor, unsigned& length) const;
    // Calls back for every line in order; false when nothing is mapped or a
    // callback answered false.
    bool processLines(LineCallback const& callback) const;

    static unsigned long long getMemMappedSize();
    static unsigned long long getMemMappedMaxSize();
    // Sets the maximum to the current total.
    static void resetMemMappedMaxSize();

private:
    unsigned char const* m_data;
    unsigned m_size;
    // Handles of a file mapped from the platform; none for overlay data.
    KlyMappedFilePD m_platform;
};

#endif

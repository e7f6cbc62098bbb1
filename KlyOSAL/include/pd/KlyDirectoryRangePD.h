#ifndef KLY_DIRECTORY_RANGE_PD_H
#define KLY_DIRECTORY_RANGE_PD_H

#include "KlyExport.h"
#include "container/KlyString.h"
#include "path/KlyFSPathRange.h"

class KlyPath;

// The platform's listing of one directory, optionally filtered by a
// file-name pattern (the platform's wildcard rules: FindFirstFile on
// Windows, fnmatch with FNM_PATHNAME on the device build). It moves to the
// first entry at once and closes the directory after the last one. Names
// that are not valid UTF-8 (or UTF-16 on Windows) are passed over, since no
// KlyPath can name them.
class KLY_EXPORT KlyDirectoryRangePD : public KlyFSPathRange
{
public:
    KlyDirectoryRangePD(KlyPath const& directory, kly::container::String const& pattern);
    ~KlyDirectoryRangePD() override;
    KlyDirectoryRangePD(KlyDirectoryRangePD const&) = delete;
    KlyDirectoryRangePD& operator=(KlyDirectoryRangePD const&) = delete;

    bool empty() const override;
    bool isValid() const override;
    void popFront() override;
    kly::container::String const& front() const override;

private:
    void advance();
    void finish();

    // The platform's listing (null when none or after the last entry).
    void* m_listing;
    kly::container::String m_pattern;
    kly::container::String m_name;
};

#endif

/*
 * Walks a directory listing as a forward range: the constructor already fetches the first entry,
 * front() gives the current name and popFront() moves on. Between calls an open listing means
 * there is a current entry, because advance() closes it once none is left.
 */
#include "pd/KlyDirectoryRangePD.h"

#include "KlyDirectoryNativePD.h"
#include "path/KlyPath.h"

KlyDirectoryRangePD::KlyDirectoryRangePD(KlyPath const& directory,
                                         kly::container::String const& pattern)
    : m_listing(nullptr), m_pattern(pattern)
{
    if (directory.isValid())
        m_listing = kly_directory_native::open(directory, m_pattern);
    advance();
}

KlyDirectoryRangePD::~KlyDirectoryRangePD()
{
    finish();
}

bool KlyDirectoryRangePD::empty() const
{
    return m_listing == nullptr;
}

bool KlyDirectoryRangePD::isValid() const
{
    return m_listing != nullptr;
}

void KlyDirectoryRangePD::popFront()
{
    advance();
}

kly::container::String const& KlyDirectoryRangePD::front() const
{
    return m_name;
}

void KlyDirectoryRangePD::advance()
{
    m_name.clear();
    while (m_listing != nullptr)
    {
        kly_directory_native::Step step = kly_directory_native::next(m_listing, m_pattern, m_name);
        if (step == kly_directory_native::Entry)
            return;
        m_name.clear();
        if (step == kly_directory_native::End)
            break;
    }
    finish();
}

// Runs both at the end of the listing and from the destructor; nulling the handle keeps the second
// call from closing it again.
void KlyDirectoryRangePD::finish()
{
    m_name.clear();
    if (m_listing != nullptr)
        kly_directory_native::close(m_listing);
    m_listing = nullptr;
}

/*
 * Implements resource data that is identified by a path, alone or with a font size, and the loader
 * that turns a font record into such data. Relative paths are joined to the resourcer's base path
 * at construction. Both data classes store their hash and recompute it after each change of path
 * or size, so that getHash agrees with equals. The loader reads two attributes from a record and
 * hands the new object out as a strong reference.
 */
#include "KlyResourceFile.h"

#include "path/KlyPath.h"
#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceRecord.h"
#include "KlyResourceTraceChannels.h"

namespace {

// An empty or null text gives an empty path, not the base path itself. Without a resourcer there
// is no base to join, so the text is taken as it is.
void joinBasePath(KlyResourcer* resourcer, char const* relative, kly::container::String& out)
{
    out.clear();
    if (relative == nullptr || relative[0] == 0)
        return;
    if (resourcer == nullptr)
    {
        out.appendUTF8(relative);
        return;
    }
    KlyPath path(resourcer->getBasePath(), relative);
    out.assign(path.getString());
}

} // namespace

// ---------------------------------------------------------------- file

KlyResourceFile::KlyResourceFile(unsigned short typeId, KlyResourceLoader* owner, KlyResourcer* resourcer,
                                 char const* relative)
    : KlyResourceData(typeId, owner), m_hash(0)
{
    setDataClass(ClassFile);
    joinBasePath(resourcer, relative, m_path);
    m_hash = m_path.hash();
}

KlyResourceFile::KlyResourceFile(unsigned short typeId, KlyResourceLoader* owner,
                                 kly::container::String const& path)
    : KlyResourceData(typeId, owner), m_hash(0)
{
    setDataClass(ClassFile);
    m_path.assign(path);
    m_hash = m_path.hash();
}

KlyResourceFile::~KlyResourceFile() {}

uint32_t KlyResourceFile::getHash() const
{
    return m_hash;
}

unsigned KlyResourceFile::getSize() const
{
    return 1;
}

// The class tag must match before the cast, since other may be of a class that has no m_path. The
// type id is not compared here; the resource data cache checks it before it calls equals.
bool KlyResourceFile::equals(KlyResourceData const& other) const
{
    if (other.getDataClass() != ClassFile)
        return false;
    return m_path.equals(static_cast<KlyResourceFile const&>(other).m_path);
}

void KlyResourceFile::getPath(kly::container::String& out) const
{
    out.assign(m_path);
}

// A null path leaves the path empty. The hash has to follow the text, but an object that is
// already a key in a resource data cache stays filed there under its earlier hash.
void KlyResourceFile::setPath(char const* path)
{
    m_path.clear();
    if (path != nullptr)
        m_path.appendUTF8(path);
    m_hash = m_path.hash();
}

void KlyResourceFile::setPath(kly::container::String const& path)
{
    // path() hands out a reference to m_path, so a caller may pass the object's own path back; it
    // is then not assigned to itself.
    if (&path != &m_path)
        m_path.assign(path);
    m_hash = m_path.hash();
}

// ---------------------------------------------------------------- font

KlyFontResourceData::KlyFontResourceData(KlyResourcer* resourcer, KlyResourceLoader* owner)
    : KlyResourceData(resourcer != nullptr ? resourcer->findType("font") : KLY_RESOURCE_NO_TYPE, owner),
      m_size(0),
      m_hash(0)
{
    setDataClass(ClassFont);
    rehash();
}

// The size is cut to its low 16 bits, so 65552 is stored as 16. rehash comes last because it needs
// both the path and the size.
KlyFontResourceData::KlyFontResourceData(KlyResourcer* resourcer, KlyResourceLoader* owner, unsigned size,
                                         char const* relative)
    : KlyResourceData(resourcer != nullptr ? resourcer->findType("font") : KLY_RESOURCE_NO_TYPE, owner),
      m_size(size & 0xFFFFu),
      m_hash(0)
{
    setDataClass(ClassFont);
    joinBasePath(resourcer, relative, m_path);
    rehash();
}

KlyFontResourceData::~KlyFontResourceData() {}

// Must run after every change of m_path or m_size. For example, a path hash of 0x1200 and a size
// of 18 (0x12) give 0x1212.
void KlyFontResourceData::rehash()
{
    m_hash = m_path.hash() ^ m_size;
}

uint32_t KlyFontResourceData::getHash() const
{
    return m_hash;
}

unsigned KlyFontResourceData::getSize() const
{
    return 1;
}

bool KlyFontResourceData::equals(KlyResourceData const& other) const
{
    if (other.getDataClass() != ClassFont)
        return false;
    KlyFontResourceData const& o = static_cast<KlyFontResourceData const&>(other);
    return m_size == o.m_size && m_path.equals(o.m_path);
}

unsigned KlyFontResourceData::getFontSize() const
{
    return m_size;
}

kly::container::String const& KlyFontResourceData::getPath() const
{
    return m_path;
}

void KlyFontResourceData::set(unsigned size, kly::container::String const& path)
{
    m_size = size & 0xFFFFu;
    if (&path != &m_path)
        m_path.assign(path);
    rehash();
}

// ---------------------------------------------------------------- font loader

KlyResourceDataRef& KlyFontConfigLoaderImpl::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                                  unsigned& status)
{
    KlyProfilingScope scope(KLYPRF_font_config_loader, kly::tracing::TraceLevelProfiling);
    // out is emptied first so that an early return hands back the empty reference. For this reason
    // out and source must not be the same object, or source would be empty too.
    out.release();
    if (source.isNull() || source->getDataClass() != KlyResourceData::ClassRecord)
        return out;
    KlyResourceRecord const* record = static_cast<KlyResourceRecord const*>(source.get());
    KlyResourceAttributeValue path(KlyResourceAttributeValue::KindText);
    KlyResourceAttributeValue size(KlyResourceAttributeValue::KindInteger);
    // Each read passes the attribute's own type id, so the kind of the value decides: attribute 0
    // has to be a string and attribute 1 a signed or unsigned 32-bit integer.
    bool havePath = record->readAttribute(0, path, record->getAttributeTypeId(0));
    bool haveSize = record->readAttribute(1, size, record->getAttributeTypeId(1));
    KlyFontResourceData* data = nullptr;
    // The loader passes itself as the owner, so the last release of the data comes back to
    // deleteData and the loader must outlive the data it made.
    if (havePath && haveSize && !path.text.isEmpty())
        data = klyres::createData<KlyFontResourceData>(record->getResourcer(), this, size.integer,
                                                       path.text.getUTF8());
    else
        data = klyres::createData<KlyFontResourceData>(record->getResourcer(), this);
    out.reset(data);
    return out;
}

void KlyFontConfigLoaderImpl::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

unsigned KlyFontConfigLoaderImpl::getCost()
{
    return 1;
}

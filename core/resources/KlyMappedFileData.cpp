/*
 * The constructor maps the file and the destructor ends the mapping, so a pointer from getData
 * must not be used after the object is gone.
 */
#include "KlyMappedFileData.h"

KlyMappedFileData::KlyMappedFileData(unsigned short typeId, KlyResourceLoader* owner,
                                     kly::container::String const& path)
    : KlyResourceData(typeId, owner), m_hash(0)
{
    setDataClass(ClassMappedFile);
    m_path.assign(path);
    if (!m_path.isEmpty())
        m_file.open(m_path);
    m_hash = m_path.hash();
}

KlyMappedFileData::~KlyMappedFileData()
{
    m_file.close();
}

uint32_t KlyMappedFileData::getHash() const
{
    return m_hash;
}

unsigned KlyMappedFileData::getSize() const
{
    return 1;
}

bool KlyMappedFileData::equals(KlyResourceData const& other) const
{
    if (other.getDataClass() != ClassMappedFile)
        return false;
    KlyMappedFileData const& o = static_cast<KlyMappedFileData const&>(other);
    // The class check above makes the cast valid. Different paths can share a hash, so unequal
    // hashes settle a mismatch early and the path comparison decides the rest.
    return m_hash == o.m_hash && m_path.equals(o.m_path);
}

unsigned char const* KlyMappedFileData::getData() const
{
    return m_file.data();
}

unsigned KlyMappedFileData::getDataSize() const
{
    return m_file.size();
}

kly::container::String const& KlyMappedFileData::getPath() const
{
    return m_path;
}

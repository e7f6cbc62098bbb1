#ifndef KLY_RESOURCE_FILE_H
#define KLY_RESOURCE_FILE_H

#include <stdint.h>

#include "container/KlyString.h"
#include "KlyResourcer.h"

// Resource data that carries a file path (the first data of image, vector
// image and model resources, and the "path" form). The hash is the path's
// String hash; equals compares the paths only.
class KlyResourceFile : public KlyResourceData
{
public:
    // The resourcer's base path with the text appended as child component;
    // an empty path for an empty or null text.
    KlyResourceFile(unsigned short typeId, KlyResourceLoader* owner, KlyResourcer* resourcer, char const* relative);
    // A copy of the path's text.
    KlyResourceFile(unsigned short typeId, KlyResourceLoader* owner, kly::container::String const& path);
    ~KlyResourceFile() override;

    uint32_t getHash() const override;
    unsigned getSize() const override;
    bool equals(KlyResourceData const& other) const override;

    virtual void getPath(kly::container::String& out) const;
    virtual void setPath(char const* path);
    virtual void setPath(kly::container::String const& path);

    kly::container::String const& path() const { return m_path; }

private:
    kly::container::String m_path;
    uint32_t m_hash;
};

// The data of a font resource: a size (a 16-bit value) and a path; the hash
// is the path's hash XOR the size.
class KlyFontResourceData : public KlyResourceData
{
public:
    // Type "font" of the resourcer, size 0, empty path.
    KlyFontResourceData(KlyResourcer* resourcer, KlyResourceLoader* owner);
    // The path is the resourcer's base path with relative appended.
    KlyFontResourceData(KlyResourcer* resourcer, KlyResourceLoader* owner, unsigned size, char const* relative);
    ~KlyFontResourceData() override;

    uint32_t getHash() const override;
    unsigned getSize() const override;
    bool equals(KlyResourceData const& other) const override;

    virtual unsigned getFontSize() const;
    virtual kly::container::String const& getPath() const;
    virtual void set(unsigned size, kly::container::String const& path);

private:
    void rehash();

    uint32_t m_size;
    kly::container::String m_path;
    uint32_t m_hash;
};

// The restore loader of "font" resources: makes a KlyFontResourceData from
// attribute 0 ("path", text) and attribute 1 ("size", integer) of a record;
// an empty font data object when either is missing or the path is empty.
class KlyFontConfigLoaderImpl : public KlyResourceLoader
{
public:
    KlyFontConfigLoaderImpl() {}
    ~KlyFontConfigLoaderImpl() {}

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;
};

#endif

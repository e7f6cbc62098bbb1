#ifndef KLY_MAPPED_FILE_DATA_H
#define KLY_MAPPED_FILE_DATA_H

#include "container/KlyString.h"
#include "io/KlyRomMappedFile.h"
#include "KlyResourceData.h"

// Resource data holding a whole file mapped read-only (the encoded bytes of
// an image or vector image). The hash is the path's String hash.
class KlyMappedFileData : public KlyResourceData
{
public:
    // Maps the file at path (overlays first); isReady tells whether it
    // could be opened.
    KlyMappedFileData(unsigned short typeId, KlyResourceLoader* owner, kly::container::String const& path);
    ~KlyMappedFileData() override;

    uint32_t getHash() const override;
    unsigned getSize() const override;
    // Both hashes and both paths equal.
    bool equals(KlyResourceData const& other) const override;

    virtual unsigned char const* getData() const;
    virtual unsigned getDataSize() const;
    virtual kly::container::String const& getPath() const;

    bool isReady() const { return m_file.isReady(); }

private:
    kly::container::String m_path;
    KlyRomMappedFile m_file;
    uint32_t m_hash;
};

#endif

#ifndef KLY_FREE_TYPE_FONT_H
#define KLY_FREE_TYPE_FONT_H

#include <stdint.h>

#include "KlyFontResource.h"
#include "KlyTextEngine.h"
#include "KlyTextEngineLock.h"
#include "container/KlyMap.h"
#include "container/KlyString.h"
#include "io/KlyFile.h"
#include "io/KlyOverlayFile.h"
#include "io/KlyRomMappedFile.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "pd/KlyFilePD.h"

#if KLY_TEXT_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_SYSTEM_H
#include <hb.h>
#else
// Without the font back-end the classes keep their shape; nothing is opened.
typedef int FT_Error;
typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;
#endif

class KlyFreeTypeFontCreator;

#if KLY_TEXT_HAVE_FREETYPE
// A HarfBuzz font over one cached face at one pixel size, kept by the
// creator across layouts with the glyph extents measured so far.
struct KlyShapingFont
{
    FTC_FaceID faceId;
    FT_Face face;
    uint32_t size;
    hb_font_t* font;
    uint32_t lastUse;
    // Extents by glyph index; known[i] tells whether extents[i] is set.
    kly::memory::GrowArray<hb_glyph_extents_t> extents;
    kly::memory::GrowArray<uint8_t> known;
};
#endif

// Serves the bytes of one font file to FreeType. Reference counted by the
// fonts that use it; the last reference asks the creator to delete it.
class KlyFreeTypeStream
{
public:
    virtual ~KlyFreeTypeStream();
    // Called when the last reference is gone.
    void release();
    virtual void open(kly::container::String const& path) = 0;
    virtual FT_Error openFace(FT_Library library, FT_Face* face) = 0;
    virtual bool isReady() const = 0;
    kly::container::String const& getPath() const { return m_path; }

    void ref();
    void unref();
    int refCount() const { return m_refs.get(); }

protected:
    explicit KlyFreeTypeStream(KlyFreeTypeFontCreator* creator) : m_creator(creator) {}

    KlyAtomicCounter m_refs;
    kly::container::String m_path;
    KlyFreeTypeFontCreator* m_creator;
#if KLY_TEXT_HAVE_FREETYPE
    FT_StreamRec m_stream;
#endif
};

// The whole font file mapped read-only (overlays first).
class KlyFreeTypeRomMappedFileStream : public KlyFreeTypeStream
{
public:
    explicit KlyFreeTypeRomMappedFileStream(KlyFreeTypeFontCreator* creator) : KlyFreeTypeStream(creator) {}
    ~KlyFreeTypeRomMappedFileStream() override;
    void open(kly::container::String const& path) override;
    FT_Error openFace(FT_Library library, FT_Face* face) override;
    bool isReady() const override { return !m_path.isEmpty() && m_file.isReady(); }

private:
    KlyRomMappedFile m_file;
};

// The font file read piecewise: a file of a mounted overlay when one holds
// the path, else the platform's file.
class KlyFreeTypePlainFileStream : public KlyFreeTypeStream
{
public:
    explicit KlyFreeTypePlainFileStream(KlyFreeTypeFontCreator* creator);
    ~KlyFreeTypePlainFileStream() override;
    void open(kly::container::String const& path) override;
    FT_Error openFace(FT_Library library, FT_Face* face) override;
    bool isReady() const override { return m_file.isReady(); }

private:
#if KLY_TEXT_HAVE_FREETYPE
    static unsigned long read(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count);
#endif

    KlyFile m_file;
    unsigned m_size;
    unsigned m_position;
};

// One face at one pixel size, served through the creator's caches.
// Reference counted.
class KlyFreeTypeFontImpl
{
public:
    KlyFreeTypeFontImpl(KlyFreeTypeStream* stream, uint32_t size, KlyFreeTypeFontCreator* creator);
    ~KlyFreeTypeFontImpl();
    KlyFreeTypeFontImpl(KlyFreeTypeFontImpl const&) = delete;
    KlyFreeTypeFontImpl& operator=(KlyFreeTypeFontImpl const&) = delete;

    FT_Face getFace() const { return m_face; }
    uint32_t getGlyphIndex(uint32_t codePoint) const;
    bool forEachGlyphBitmap(KlyGlyphList const& glyphs, KlyGlyphBitmapCallback const& callback);
    bool forEachGlyphOutline(KlyGlyphList const& glyphs, KlyGlyphOutlineCallback const& callback);
    uint32_t getPixelSize() const { return m_size; }
    KlyFreeTypeFontCreator* getCreator() const { return m_creator; }
#if KLY_TEXT_HAVE_FREETYPE
    FTC_FaceID getFaceId() const { return m_faceId; }
#endif

    void ref() { m_refs.increment(); }
    // The last release deletes the font (and may delete its stream).
    void release();

private:
    void initializeFreetypeFace();

    KlyAtomicCounter m_refs;
    kly::container::String m_path;
    uint32_t m_size;
    KlyFreeTypeStream* m_stream;
    KlyFreeTypeFontCreator* m_creator;
    FT_Face m_face;
#if KLY_TEXT_HAVE_FREETYPE
    FTC_FaceID m_faceId;
    FTC_Manager m_manager;
    FTC_CMapCache m_cmapCache;
    FTC_SBitCache m_sbitCache;
    FTC_ImageCache m_imageCache;
    FTC_ScalerRec m_scaler;
#endif
};

// Makes fonts: owns the FreeType library (on the memory manager), the cache
// manager with its caches (made by the first font) and the streams, one per
// font file path.
class KlyFreeTypeFontCreator
{
public:
    enum StreamType : uint8_t { StreamMappedFile = 0, StreamPlainFile = 1 };

    // Made with one reference (the engine's); every font takes one more,
    // so the library, the caches, the streams and the engine's entry lock
    // outlive the engine while laid-out texts hold fonts. The last
    // reference deletes the creator (it lives on the memory manager).
    KlyFreeTypeFontCreator();
    ~KlyFreeTypeFontCreator();
    KlyFreeTypeFontCreator(KlyFreeTypeFontCreator const&) = delete;
    KlyFreeTypeFontCreator& operator=(KlyFreeTypeFontCreator const&) = delete;
    void addReference() { m_references.increment(); }
    void releaseReference();
    KlyTextEngineLock& lock() { return m_lock; }

    // A new font with one reference for the caller, or null.
    KlyFreeTypeFontImpl* createFont(KlyFontResource* resource);

    // 0 mapped file, 1 plain file; any other value is refused (false) and
    // the type stays.
    bool setStreamType(uint8_t type);
    uint8_t getStreamType() const { return m_streamType; }
    void setMaxFaces(uint32_t n) { m_maxFaces = n; }
    void setMaxSizes(uint32_t n) { m_maxSizes = n; }
    void setMaxBytes(uint32_t n) { m_maxBytes = n; }
    bool isLibraryInitialized() const { return m_libraryInitialized; }
    unsigned streamCount() const { return m_streams.count(); }

    // Removes the stream from the map and the cache and deletes it.
    void deleteStream(kly::container::String const& path);

#if KLY_TEXT_HAVE_FREETYPE
    static FT_Error faceRequester(FTC_FaceID faceId, FT_Library library, FT_Pointer creator, FT_Face* face);
    FTC_Manager getManager() const { return m_manager; }
    FTC_CMapCache getCMapCache() const { return m_cmapCache; }
    FTC_SBitCache getSBitCache() const { return m_sbitCache; }
    FTC_ImageCache getImageCache() const { return m_imageCache; }
    bool cachesReady() const { return m_cachesReady; }
    FT_Library getLibrary() const { return m_library; }
    // The HarfBuzz font for the face at the size (made on first use, the
    // least recently used of eight dropped); null when memory runs out.
    KlyShapingFont* shapingFont(FTC_FaceID faceId, FT_Face face, uint32_t size);
#endif

private:
    bool createCaches();
#if KLY_TEXT_HAVE_FREETYPE
    void dropShapingFonts(FTC_FaceID faceId, bool all);
#endif

    KlyAtomicCounter m_references;
    KlyTextEngineLock m_lock;
    bool m_libraryInitialized;
    bool m_cachesReady;
    uint8_t m_streamType;
    uint32_t m_maxFaces;
    uint32_t m_maxSizes;
    uint32_t m_maxBytes;
    KlyMap<char const*, KlyFreeTypeStream*> m_streams;
#if KLY_TEXT_HAVE_FREETYPE
    FT_MemoryRec_ m_memory;
    FT_Library m_library;
    FTC_Manager m_manager;
    FTC_CMapCache m_cmapCache;
    FTC_SBitCache m_sbitCache;
    FTC_ImageCache m_imageCache;
    kly::memory::GrowArray<KlyShapingFont*> m_shaping;
    uint32_t m_useCounter;
#endif
};

#endif

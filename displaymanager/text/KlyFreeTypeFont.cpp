/*
 * Turns font files into glyph bitmaps, outlines and shaping fonts through FreeType, its cache
 * manager and HarfBuzz. The creator owns the library, the caches and a map from path to stream; a
 * font borrows the caches, holds a reference on its stream and on the creator, and names its face
 * by the address of the stream's path text. A cache miss leads from the font through the manager
 * to faceRequester, which finds the stream by that text and lets it open the face. References run
 * out in the opposite direction: the last font on a stream removes the stream, and the last
 * reference on the creator ends the library.
 */
#include "KlyFreeTypeFont.h"

#include <new>
#include <string.h>

#include "KlyTextEngineTrace.h"
#include "memory/KlyMemoryManager.h"
#include "path/KlyPath.h"

#if KLY_TEXT_HAVE_FREETYPE
#include FT_MODULE_H
#include FT_OUTLINE_H
#include FT_GLYPH_H
#include <hb-ft.h>
#include <unicode/uclean.h>
#include <unicode/umachine.h>
#endif

using kly::container::String;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace {

// Builds an object in a memory manager block. When the allocation fails the constructor does not
// run and the result is null, so callers can rely on no side effects, such as a reference taken,
// having happened.
template <typename T, typename... A>
T* makeObject(A&&... args)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block == nullptr ? nullptr : new (block) T(args...);
}

// Counterpart of makeObject; null is accepted. Streams of both kinds are deleted through a
// KlyFreeTypeStream pointer, so that base needs a virtual destructor and has to sit at the start
// of the block that is freed.
template <typename T>
void deleteObject(T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    KlyMemoryManager::freeMem(object);
}

#if KLY_TEXT_HAVE_FREETYPE
// FreeType's and ICU's allocations go to the memory manager. FreeType's
// blocks are handed out zeroed: its cache manager reads fields of a block it
// asked for without zeroing before it has written them, which made the
// small-bitmap cache miss on some runs.
void* ftAlloc(FT_Memory, long size) { return size <= 0 ? nullptr : kly_mem_calloc(1, static_cast<size_t>(size)); }
void ftFree(FT_Memory, void* block) { kly_mem_free(block); }
void* ftRealloc(FT_Memory, long, long newSize, void* block)
{
    // A size of zero or less yields null and leaves the old block as it was, so it is not a way to
    // free memory.
    return newSize <= 0 ? nullptr : kly_mem_realloc(block, static_cast<size_t>(newSize));
}
// ICU passes a context pointer first, which is unused because the memory functions are registered
// with a null context.
void* U_CALLCONV icuAlloc(void const*, size_t size) { return kly_mem_calloc(1, size); }
void* U_CALLCONV icuRealloc(void const*, void* block, size_t size) { return kly_mem_realloc(block, size); }
void U_CALLCONV icuFree(void const*, void* block) { kly_mem_free(block); }
#endif

} // namespace

// ---------------------------------------------------------------- streams

KlyFreeTypeStream::~KlyFreeTypeStream() {}

// Goes through the creator instead of deleting directly, because the creator must also drop the
// map entry, the shaping fonts and the cached faces that depend on this stream. The stream is gone
// when this returns.
void KlyFreeTypeStream::release()
{
    if (m_creator != nullptr)
        m_creator->deleteStream(m_path);
}

// A new stream starts at zero references; every font built on it takes one in its constructor and
// gives it back in its destructor.
void KlyFreeTypeStream::ref()
{
    m_refs.increment();
    klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelDebug, "[KlyFreeTypeStream::ref] Reference increased to ",
                   static_cast<unsigned>(m_refs.get()), " for ", m_path);
}

void KlyFreeTypeStream::unref()
{
    klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelDebug, "[KlyFreeTypeStream::unref] Reference for ", m_path);
    // decrement answers false when the count reaches zero. The count is traced before release,
    // since no member may be touched after it.
    bool alive = m_refs.decrement();
    klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelDebug, "[KlyFreeTypeStream::unref] decreased to ",
                   static_cast<unsigned>(m_refs.get()));
    if (!alive)
        release();  // deletes this stream
}

KlyFreeTypeRomMappedFileStream::~KlyFreeTypeRomMappedFileStream() {}

void KlyFreeTypeRomMappedFileStream::open(String const& path)
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeRomMappedFileStream_Init);
    // Opening the same path again keeps the existing mapping, so faces already reading from it
    // stay valid.
    if (m_file.isReady() && m_path.equals(path))
        return;
    m_path = path;
    m_file.open(path);
}

FT_Error KlyFreeTypeRomMappedFileStream::openFace(FT_Library library, FT_Face* face)
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeRomMappedFileStream_OpenFace);
#if KLY_TEXT_HAVE_FREETYPE
    if (m_file.isReady())
    {
        klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelDebug,
                       "[KlyFreeTypeRomMappedFileStream::openFace] Opened Face for ", m_path);
        // FreeType does not copy the bytes of a memory face, so the mapping has to outlive the
        // face. Index 0 picks the first face when the file is a collection.
        return FT_New_Memory_Face(library, m_file.data(), static_cast<FT_Long>(m_file.size()), 0, face);
    }
#else
    (void)library;
    (void)face;
#endif
    klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelError,
                   "[KlyFreeTypeRomMappedFileStream::openFace] Failed to open font file: ", m_path);
    klytext::reportError("KlyFreeTypeRomMappedFileStream",
                         "[KlyFreeTypeRomMappedFileStream::openFace] Could not open font file: ", m_path);
    // Any non-zero value counts as an error for FreeType; faceRequester hands it on to the cache
    // manager, and the size lookup fails with it.
    return 1;
}

KlyFreeTypePlainFileStream::KlyFreeTypePlainFileStream(KlyFreeTypeFontCreator* creator)
    : KlyFreeTypeStream(creator), m_size(0), m_position(0)
{
#if KLY_TEXT_HAVE_FREETYPE
    memset(&m_stream, 0, sizeof(m_stream));
#endif
}

KlyFreeTypePlainFileStream::~KlyFreeTypePlainFileStream() { m_file.close(); }

void KlyFreeTypePlainFileStream::open(String const& path)
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypePlainFileStream_Init);
    if (m_file.isReady() && m_path.equals(path))
        return;
    // Everything about the former file is reset before the new one is tried, so a failed open
    // leaves a stream that is not ready, with size 0.
    m_file.close();
    m_path = path;
    m_size = 0;
    m_position = 0;
    if (path.isEmpty() || !m_file.open(KlyPath(path), KlyFileImpl::ModeRead))
        return;
    unsigned size = m_file.size();
    // A file whose size is unknown cannot be bounded, so it is refused
    // rather than handed to FreeType as the largest size.
    if (!m_file.isReady() || size == KlyFileImpl::Error)
    {
        m_file.close();
        return;
    }
    m_size = size;
#if KLY_TEXT_HAVE_FREETYPE
    memset(&m_stream, 0, sizeof(m_stream));
    m_stream.size = size;
    m_stream.pos = 0;
    // FreeType hands this record back to the static read callback, which finds its object through
    // the descriptor. The record is a member, so the stream object must stay at its address while
    // a face uses it.
    m_stream.descriptor.pointer = this;
    m_stream.read = &KlyFreeTypePlainFileStream::read;
    // Without a close callback FreeType leaves the file alone when a face is done. The file stays
    // open for a later face on the same stream and is closed by the destructor or by opening
    // another path.
    m_stream.close = nullptr;
#endif
}

#if KLY_TEXT_HAVE_FREETYPE
// FreeType's read callback with its two meanings. With count 0 it only checks a seek and answers
// zero for success, so an offset equal to the size is still accepted. Otherwise it answers the
// number of bytes read, where 0 means failure or end of file.
unsigned long KlyFreeTypePlainFileStream::read(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                                               unsigned long count)
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypePlainFileStream_Read);
    KlyFreeTypePlainFileStream* self = static_cast<KlyFreeTypePlainFileStream*>(stream->descriptor.pointer);
    if (count == 0)
        return offset > self->m_size ? 1 : 0;  // a seek: non-zero is an error
    if (offset >= self->m_size)
        return 0;
    // m_position mirrors the file's own position, so consecutive reads need no seek. A read of 64
    // bytes at 0 leaves it at 64, and a following read at 64 goes straight to the file.
    if (offset != self->m_position)
    {
        if (self->m_file.seek(static_cast<int>(offset), KlyFileImpl::SeekBegin) == KlyFileImpl::Error)
            return 0;
        self->m_position = static_cast<unsigned>(offset);
    }
    // Clips the request to the file's end: with a size of 1000, an offset of 990 and a count of
    // 64, left is 10 and 10 bytes are asked for. The subtraction cannot wrap because offsets at or
    // past the end have already returned.
    unsigned long left = self->m_size - offset;
    unsigned want = static_cast<unsigned>(count < left ? count : left);
    unsigned got = self->m_file.read(buffer, want);
    if (got == KlyFileImpl::Error)
    {
        // No valid offset equals this value: offsets are below m_size, which is itself at most
        // 0xFFFFFFFF.
        self->m_position = 0xFFFFFFFFu;  // unknown: the next read seeks
        return 0;
    }
    self->m_position += got;
    return got;
}
#endif

FT_Error KlyFreeTypePlainFileStream::openFace(FT_Library library, FT_Face* face)
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypePlainFileStream_OpenFace);
#if KLY_TEXT_HAVE_FREETYPE
    if (m_file.isReady())
    {
        klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelDebug,
                       "[KlyFreeTypePlainFileStream::openFace] Opened Face for ", m_path);
        FT_Open_Args args;
        memset(&args, 0, sizeof(args));
        // FT_OPEN_STREAM makes FreeType read through the caller's record and not free it, which is
        // needed because m_stream is part of this object.
        args.flags = FT_OPEN_STREAM;
        args.stream = &m_stream;
        return FT_Open_Face(library, &args, 0, face);
    }
#else
    (void)library;
    (void)face;
#endif
    klytext::trace(KLY_TextEngine_FreeType_Stream, TraceLevelError,
                   "[KlyFreeTypePlainFileStream::openFace] Failed to open font file: ", m_path);
    klytext::reportError("KlyFreeTypePlainFileStream", "[KlyFreeTypePlainFileStream::openFace] Could not open font file: ",
                         m_path);
    return 1;
}

// ---------------------------------------------------------------- font

KlyFreeTypeFontImpl::KlyFreeTypeFontImpl(KlyFreeTypeStream* stream, uint32_t size, KlyFreeTypeFontCreator* creator)
    : m_path(stream->getPath()), m_size(size), m_stream(stream), m_creator(creator), m_face(nullptr)
#if KLY_TEXT_HAVE_FREETYPE
      ,
      m_faceId(nullptr), m_manager(nullptr), m_cmapCache(nullptr), m_sbitCache(nullptr), m_imageCache(nullptr)
#endif
{
    // Both references are taken before the face is looked up, and the destructor gives them back
    // even when that lookup fails.
    m_stream->ref();
    m_creator->addReference();
#if KLY_TEXT_HAVE_FREETYPE
    // The cache manager compares face ids as plain pointers, so fonts on one stream share its
    // faces because they use the same path text. faceRequester reads the id back as a string. The
    // text belongs to the stream, which is one reason the font must keep its reference for as long
    // as it lives.
    m_faceId = reinterpret_cast<FTC_FaceID>(const_cast<char*>(stream->getPath().getUTF8()));
    memset(&m_scaler, 0, sizeof(m_scaler));
#endif
    // Comes last, as it needs the face id and the zeroed scaler. A failure shows only in a null
    // face, which createFont checks through getFace.
    initializeFreetypeFace();
}

KlyFreeTypeFontImpl::~KlyFreeTypeFontImpl()
{
    // The stream goes before the creator's reference: dropping its last reference calls
    // deleteStream on the creator, which must still be alive.
    if (m_stream != nullptr)
        m_stream->unref();
    // Never the last reference here: whoever releases the font holds one
    // of its own (the engine, or a laid-out text's release).
    m_creator->releaseReference();
}

// Gives back one reference; the last one destroys the font and frees its block, and may take the
// stream with it.
void KlyFreeTypeFontImpl::release()
{
    if (!m_refs.decrement())
        deleteObject(this);
}

// Fetches the cache pointers, describes the size to FreeType and looks it up, which makes the
// manager call faceRequester if the face is not cached. Each failure is reported and returns with
// m_face untouched, so after construction it is still null.
void KlyFreeTypeFontImpl::initializeFreetypeFace()
{
    KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace);
#if KLY_TEXT_HAVE_FREETYPE
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_RetrieveCachePointers);
        // The pointers are copied once the creator's caches exist. createFont creates them before
        // it builds a font, so the check below fails only for a font made some other way.
        if (m_manager == nullptr && m_creator->cachesReady())
        {
            m_manager = m_creator->getManager();
            m_cmapCache = m_creator->getCMapCache();
            m_sbitCache = m_creator->getSBitCache();
            m_imageCache = m_creator->getImageCache();
        }
    }
    if (m_manager == nullptr || m_cmapCache == nullptr || m_sbitCache == nullptr || m_imageCache == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_FontImpl, TraceLevelError,
                       "[KlyFreeTypeFontImpl::initializeFreetypeFace] no cache managers available");
        klytext::reportError("FreeTypeFontImpl", "[KlyFreeTypeFontImpl::initializeFreetypeFace] no cache managers available");
        return;
    }
    klytext::trace(KLY_TextEngine_FreeType_FontImpl, TraceLevelDebug,
                   "[KlyFreeTypeFontImpl::initializeFreetypeFace] fetching font-face from cache");
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_configureScaler);
        m_scaler.face_id = m_faceId;
        // With pixel set to 0 the sizes are 26.6 points, and at 72 dpi one point is one pixel. A
        // size of 20 becomes 1280, which is 20 pixels; the largest accepted size, 32767, becomes
        // 2097088.
        m_scaler.width = m_size * 64u;
        m_scaler.height = m_size * 64u;
        m_scaler.pixel = 0;
        m_scaler.x_res = 72;
        m_scaler.y_res = 72;
    }
    FT_Size ftSize = nullptr;
    FT_Error error = 0;
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_LookUpSize);
        // Sizes whose 26.6 value does not fit FreeType's scaler are refused.
        if (m_size == 0 || m_size > 0x7FFFu)
            error = FT_Err_Invalid_Pixel_Size;
        else
            error = FTC_Manager_LookupSize(m_manager, &m_scaler, &ftSize);
    }
    if (error == FT_Err_Out_Of_Memory)
    {
        klytext::trace(KLY_TextEngine_FreeType_FontImpl, TraceLevelError,
                       "[KlyFreeTypeFontImpl::initializeFreetypeFace] Out of memory while loading font ", m_path);
        klytext::reportError("FreeTypeFontImpl", "[KlyFreeTypeFontImpl::initializeFreetypeFace]  Out of memory while loading font ",
                             m_path);
        return;
    }
    if (error != 0 || ftSize == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_FontImpl, TraceLevelError,
                       "[KlyFreeTypeFontImpl::initializeFreetypeFace] Could not access font file ", m_path);
        klytext::reportError("FreeTypeFontImpl", "[KlyFreeTypeFontImpl::initializeFreetypeFace] Could not access font file ",
                             m_path);
        return;
    }
    // The face is borrowed from the cache manager; the font's destructor does not free it.
    m_face = ftSize->face;
#endif
}

uint32_t KlyFreeTypeFontImpl::getGlyphIndex(uint32_t codePoint) const
{
#if KLY_TEXT_HAVE_FREETYPE
    // Index 0 is FreeType's missing glyph, so a font without a face answers as if it had no
    // character at all. The lookup relies on the Unicode character map that faceRequester
    // selected.
    return m_face == nullptr ? 0 : FT_Get_Char_Index(m_face, codePoint);
#else
    (void)codePoint;
    return 0;
#endif
}

#if KLY_TEXT_HAVE_FREETYPE
namespace {

// Hands one bitmap of a glyph of the image cache to the callback; rows
// are copied when their pitch differs from the width.
bool deliverBitmap(FT_Bitmap const& bitmap, FT_Int left, FT_Int top, uint32_t position, uint32_t glyph,
                   KlyGlyphBitmapCallback const& callback)
{
    // Just 8-bit grey is accepted, one byte per pixel, which the row copy below relies on. The
    // size limits let the casts to 16 bits keep their value and keep width times rows inside 32
    // bits: 65535 * 65535 is 4294836225.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width > 0xFFFFu || bitmap.rows > 0xFFFFu)
        return false;
    KlyGlyphBitmap record;
    record.width = static_cast<uint16_t>(bitmap.width);
    record.height = static_cast<uint16_t>(bitmap.rows);
    // Offsets outside 16 bits are clamped instead of wrapping to the opposite sign: 40000 becomes
    // 32767.
    record.left = static_cast<int16_t>(left < -32768 ? -32768 : (left > 32767 ? 32767 : left));
    record.top = static_cast<int16_t>(top < -32768 ? -32768 : (top > 32767 ? 32767 : top));
    unsigned char* copy = nullptr;
    // Rows that are already tight, and empty bitmaps, are passed on without a copy. The pixels
    // then lie in cache memory, so the callback must finish with them before anything else is
    // looked up.
    if (bitmap.pitch == static_cast<int>(bitmap.width) || bitmap.rows == 0 || bitmap.width == 0)
    {
        record.pixels = bitmap.buffer;
    }
    else
    {
        copy = static_cast<unsigned char*>(KlyMemoryManager::allocMem(bitmap.width * bitmap.rows));
        if (copy == nullptr)
            return false;
        for (unsigned y = 0; y < bitmap.rows; ++y)
        {
            int pitch = bitmap.pitch;
            // A negative pitch means the rows are stored bottom up, so the top row is the last in
            // memory. With 3 rows and a pitch of -4, row 0 is read at offset 8 and row 2 at offset
            // 0; the copy is top down in both cases.
            unsigned char const* row =
                pitch >= 0 ? bitmap.buffer + y * static_cast<unsigned>(pitch)
                           : bitmap.buffer + (bitmap.rows - 1 - y) * static_cast<unsigned>(-pitch);
            memcpy(copy + y * bitmap.width, row, bitmap.width);
        }
        record.pixels = copy;
    }
    bool ok;
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Callback);
        ok = callback.function(callback.userData, position, glyph, record);
    }
    // Frees the copy right after the callback, so pixels that are wanted longer must be copied by
    // the callback. When no copy was made the pointer is null.
    KlyMemoryManager::freeMem(copy);
    return ok;
}

// Collects the segments of one glyph from FreeType's outline callbacks as two parallel arrays: one
// type per segment, and the x, y pairs of its points in order. The destructor frees whatever
// arrays the record still holds, also on the early returns of the caller.
struct OutlineBuilder
{
    KlyGlyphOutline record;
    bool failed;

    OutlineBuilder() : failed(false) { memset(&record, 0, sizeof(record)); }
    ~OutlineBuilder()
    {
        KlyMemoryManager::freeMem(record.types);
        KlyMemoryManager::freeMem(record.coordinates);
    }

    // Doubling growth from 1; false (and nothing changed) when it fails.
    template <typename T>
    static bool grow(T*& data, uint32_t& capacity, uint32_t need)
    {
        if (need <= capacity)
            return true;
        // Counting in 64 bits keeps the doubling from wrapping. From an empty array a need of 6
        // goes 1, 2, 4, 8, so the capacity becomes 8. Blocks above 0x7FFFFFFF bytes are refused
        // before the size is narrowed.
        uint64_t c = capacity == 0 ? 1 : capacity;
        while (c < need)
            c *= 2;
        if (c * sizeof(T) > 0x7FFFFFFFu)
            return false;
        T* block = static_cast<T*>(KlyMemoryManager::reallocMem(data, static_cast<unsigned>(c * sizeof(T))));
        if (block == nullptr)
            return false;
        data = block;
        capacity = static_cast<uint32_t>(c);
        return true;
    }

    int add(uint8_t type, FT_Vector const* const* points, unsigned n)
    {
        // Both arrays are grown before either count changes, so a failure leaves types and
        // coordinates matching. The returned 1 makes FT_Outline_Decompose stop.
        if (!grow(record.types, record.typeCapacity, record.typeCount + 1) ||
            !grow(record.coordinates, record.coordinateCapacity, record.coordinateCount + 2 * n))
        {
            failed = true;
            return 1;
        }
        record.types[record.typeCount++] = type;
        for (unsigned i = 0; i < n; ++i)
        {
            // Outline points are 26.6 fixed point, so dividing by 64 gives pixels: 96 becomes 1.5.
            record.coordinates[record.coordinateCount++] = static_cast<float>(points[i]->x) / 64.0f;
            record.coordinates[record.coordinateCount++] = static_cast<float>(points[i]->y) / 64.0f;
        }
        return 0;
    }

    // The four static functions fit FreeType's callback signatures and find their builder through
    // the user pointer. Control points are stored before the end point, so a move or line adds 2
    // floats, a conic 4 and a cubic 6.
    static int moveTo(FT_Vector const* to, void* user)
    {
        FT_Vector const* p[1] = {to};
        return static_cast<OutlineBuilder*>(user)->add(KlyGlyphOutline::MoveTo, p, 1);
    }
    static int lineTo(FT_Vector const* to, void* user)
    {
        FT_Vector const* p[1] = {to};
        return static_cast<OutlineBuilder*>(user)->add(KlyGlyphOutline::LineTo, p, 1);
    }
    static int conicTo(FT_Vector const* control, FT_Vector const* to, void* user)
    {
        FT_Vector const* p[2] = {control, to};
        return static_cast<OutlineBuilder*>(user)->add(KlyGlyphOutline::ConicTo, p, 2);
    }
    static int cubicTo(FT_Vector const* c1, FT_Vector const* c2, FT_Vector const* to, void* user)
    {
        FT_Vector const* p[3] = {c1, c2, to};
        return static_cast<OutlineBuilder*>(user)->add(KlyGlyphOutline::CubicTo, p, 3);
    }
};

} // namespace
#endif

// Renders each listed glyph through the small-bitmap cache, falls back to the image cache for
// those without pixels there, and calls the callback in list order. The first glyph that fails, or
// a callback answering false, ends the run with false; callbacks made before that are not undone.
// An empty list gives true even with null pointers.
bool KlyFreeTypeFontImpl::forEachGlyphBitmap(KlyGlyphList const& glyphs, KlyGlyphBitmapCallback const& callback)
{
#if KLY_TEXT_HAVE_FREETYPE
    if (glyphs.count > 0 && (glyphs.indices == nullptr || callback.function == nullptr))
        return false;
    for (uint32_t i = 0; i < glyphs.count; ++i)
    {
        uint32_t glyph = glyphs.indices[i];
        FTC_SBit sbit = nullptr;
        FT_Error error;
        {
            KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetGlyph);
            // FT_LOAD_NO_BITMAP ignores bitmaps embedded in the font, so pixels are rendered from
            // the outline, the same shape that forEachGlyphOutline delivers.
            error = m_face == nullptr ? FT_Err_Invalid_Face_Handle
                                      : FTC_SBitCache_LookupScaler(m_sbitCache, &m_scaler, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP,
                                                                   glyph, &sbit, nullptr);
        }
        if (error != 0 || sbit == nullptr)
        {
            klytext::trace(KLY_TextEngine_FreeType_FontImpl, TraceLevelWarning, "[KlyFreeTypeFontImpl::getBitmapGlyph] Glyph ",
                           glyph, " is not renderable and will be skipped for font ", m_path);
            return false;
        }
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Handler);
        // The small bitmap stays valid only until the next cache call.
        KlyGlyphBitmap record;
        record.pixels = sbit->buffer;
        record.width = sbit->width;
        record.height = sbit->height;
        record.left = sbit->left;
        record.top = sbit->top;
        int pitch = sbit->pitch;
        if (record.pixels == nullptr)
        {
            // The small-bitmap cache keeps no pixels of glyphs larger than
            // it can describe; those are rendered through the image cache.
            FT_Glyph image = nullptr;
            if (FTC_ImageCache_LookupScaler(m_imageCache, &m_scaler, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP, glyph, &image,
                                            nullptr) == 0 &&
                image != nullptr && image->format == FT_GLYPH_FORMAT_BITMAP)
            {
                FT_BitmapGlyph b = reinterpret_cast<FT_BitmapGlyph>(image);
                // An image without pixels does not count as a fallback. The code then goes on with
                // the small-bitmap record, and the callback receives null pixels, so it has to
                // test the pointer before reading.
                if (b->bitmap.buffer != nullptr && b->bitmap.width > 0 && b->bitmap.rows > 0)
                {
                    if (!deliverBitmap(b->bitmap, b->left, b->top, i, glyph, callback))
                        return false;
                    continue;
                }
            }
        }
        unsigned char* copy = nullptr;
        if (record.pixels != nullptr && pitch != static_cast<int>(record.width) && pitch > 0)
        {
            // The extra byte keeps the request above zero when a side is 0. For a width of 5, a
            // height of 3 and a pitch of 8, 16 bytes are allocated and the row at offset 8 moves
            // to offset 5, so the callback can step by width.
            copy = static_cast<unsigned char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(record.width) * record.height + 1));
            if (copy == nullptr)
                return false;
            for (unsigned y = 0; y < record.height; ++y)
                memcpy(copy + y * record.width, record.pixels + y * static_cast<unsigned>(pitch), record.width);
            record.pixels = copy;
        }
        bool ok;
        {
            KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Callback);
            ok = callback.function(callback.userData, i, glyph, record);
        }
        KlyMemoryManager::freeMem(copy);
        if (!ok)
            return false;
    }
    return true;
#else
    (void)glyphs;
    (void)callback;
    return false;
#endif
}

bool KlyFreeTypeFontImpl::forEachGlyphOutline(KlyGlyphList const& glyphs, KlyGlyphOutlineCallback const& callback)
{
#if KLY_TEXT_HAVE_FREETYPE
    if (glyphs.count > 0 && (glyphs.indices == nullptr || callback.function == nullptr))
        return false;
    // This lookup takes whole pixels, unlike m_scaler with its 26.6 points, so m_size goes in
    // unscaled. Leaving out FT_LOAD_RENDER keeps the glyph an outline in the cache.
    FTC_ImageTypeRec type;
    type.face_id = m_faceId;
    type.width = m_size;
    type.height = m_size;
    type.flags = FT_LOAD_NO_BITMAP;
    for (uint32_t i = 0; i < glyphs.count; ++i)
    {
        uint32_t glyph = glyphs.indices[i];
        FT_Glyph image = nullptr;
        FT_Error error;
        {
            KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetOutline);
            error = m_face == nullptr ? FT_Err_Invalid_Face_Handle
                                      : FTC_ImageCache_Lookup(m_imageCache, &type, glyph, &image, nullptr);
        }
        if (error != 0 || image == nullptr)
        {
            klytext::trace(KLY_TextEngine_FreeType_FontImpl, TraceLevelWarning, "[KlyFreeTypeFontImpl::getOutlineGlyph] Glyph ",
                           glyph, " is not renderable and will be skipped for ", m_path);
            return false;
        }
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Handler);
        if (image->format != FT_GLYPH_FORMAT_OUTLINE)
            return false;
        // A fresh builder for each glyph. The points are copied out of the cache before the
        // callback runs, but the builder's arrays go at the end of the loop turn, so a callback
        // that keeps an outline must copy it.
        OutlineBuilder builder;
        FT_Outline_Funcs funcs;
        funcs.move_to = &OutlineBuilder::moveTo;
        funcs.line_to = &OutlineBuilder::lineTo;
        funcs.conic_to = &OutlineBuilder::conicTo;
        funcs.cubic_to = &OutlineBuilder::cubicTo;
        // With shift and delta at 0 FreeType passes the coordinates on unchanged, as add expects
        // for its division by 64.
        funcs.shift = 0;
        funcs.delta = 0;
        FT_Outline* outline = &reinterpret_cast<FT_OutlineGlyph>(image)->outline;
        if (FT_Outline_Decompose(outline, &funcs, &builder) != 0 || builder.failed)
            return false;
        bool ok;
        {
            KLY_TEXT_PROFILE(KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Callback);
            ok = callback.function(callback.userData, i, glyph, builder.record);
        }
        if (!ok)
            return false;
    }
    return true;
#else
    (void)glyphs;
    (void)callback;
    return false;
#endif
}

// ---------------------------------------------------------------- creator

KlyFreeTypeFontCreator::KlyFreeTypeFontCreator()
    : m_libraryInitialized(false), m_cachesReady(false), m_streamType(StreamMappedFile), m_maxFaces(0), m_maxSizes(0),
      m_maxBytes(0)
#if KLY_TEXT_HAVE_FREETYPE
      ,
      m_library(nullptr), m_manager(nullptr), m_cmapCache(nullptr), m_sbitCache(nullptr), m_imageCache(nullptr),
      m_useCounter(0)
#endif
{
    // The first reference belongs to whoever makes the creator and is given back with
    // releaseReference; fonts add their own on top.
    m_references.increment();
#if KLY_TEXT_HAVE_FREETYPE
    // FreeType keeps a pointer to this record for the library's whole life, so the creator must
    // not move and the library must be closed before the creator's memory goes.
    m_memory.user = this;
    m_memory.alloc = &ftAlloc;
    m_memory.free = &ftFree;
    m_memory.realloc = &ftRealloc;
    if (FT_New_Library(&m_memory, &m_library) == 0)
    {
        // FT_New_Library, used here for its custom allocator, starts without modules. Without this
        // call no font driver or renderer would be registered and no font could be opened.
        FT_Add_Default_Modules(m_library);
        FT_Set_Default_Properties(m_library);
        m_libraryInitialized = true;
    }
    // ICU takes its allocator only before its first allocation in the
    // process; later calls are refused by ICU and change nothing.
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, &icuAlloc, &icuRealloc, &icuFree, &status);
#endif
    if (m_libraryInitialized)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                       "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] FreeType library successfully initialized.");
    }
    else
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] Could not initalize FreeType library.");
        klytext::reportError("FreeTypeFontCreator",
                             "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] The FreeType library could not be initialized.");
    }
}

// At zero the creator destroys itself and returns its block to the memory manager, so it has to be
// made in such a block and must not be touched after the last release.
void KlyFreeTypeFontCreator::releaseReference()
{
    if (m_references.decrement())
        return;
    this->~KlyFreeTypeFontCreator();
    KlyMemoryManager::freeMem(this);
}

KlyFreeTypeFontCreator::~KlyFreeTypeFontCreator()
{
#if KLY_TEXT_HAVE_FREETYPE
    // The order matters: shaping fonts hold references on faces, the manager's faces belong to the
    // library, and faces read from the streams. Each is therefore dropped before what it depends
    // on, with the streams last.
    dropShapingFonts(nullptr, true);
    if (m_libraryInitialized)
    {
        if (m_manager != nullptr)
            FTC_Manager_Done(m_manager);
        FT_Done_Library(m_library);
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                       "[KlyFreeTypeFontCreator::~KlyFreeTypeFontCreator] FreeType library successfully deinitialized.");
    }
#endif
    // Fonts hold references on the creator, so no font is left here; the
    // map holds only streams no font uses any more.
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it)
        deleteObject(it->value());
    m_streams.clear();
}

// Affects streams made from now on. A path already in the map keeps its stream and its kind; an
// unknown type changes nothing and answers false.
bool KlyFreeTypeFontCreator::setStreamType(uint8_t type)
{
    if (type != StreamMappedFile && type != StreamPlainFile)
        return false;
    m_streamType = type;
    return true;
}

// Runs on the first createFont, so the limits must be set before that to take effect. A limit of
// 0, the value from the constructor, leaves the choice to FreeType.
bool KlyFreeTypeFontCreator::createCaches()
{
#if KLY_TEXT_HAVE_FREETYPE
    if (FTC_Manager_New(m_library, m_maxFaces, m_maxSizes, m_maxBytes, &KlyFreeTypeFontCreator::faceRequester, this,
                        &m_manager) != 0)
    {
        m_manager = nullptr;
        return false;
    }
    klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                   "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] freetype cache manager requested with maxFaces = ",
                   m_maxFaces, ", maxSizes = ", m_maxSizes, ", maxBytes = ", m_maxBytes);
    if (FTC_CMapCache_New(m_manager, &m_cmapCache) != 0 || FTC_SBitCache_New(m_manager, &m_sbitCache) != 0 ||
        FTC_ImageCache_New(m_manager, &m_imageCache) != 0)
    {
        // The manager destroys the caches registered with it, so a partial success is undone by
        // this one call. Clearing the pointers lets the next createFont try again from the start.
        FTC_Manager_Done(m_manager);
        m_manager = nullptr;
        m_cmapCache = nullptr;
        m_sbitCache = nullptr;
        m_imageCache = nullptr;
        return false;
    }
    m_cachesReady = true;
    return true;
#else
    return false;
#endif
}

// Finds or opens the stream for the resource's path and builds a font of its pixel size on it. The
// result carries one reference that the caller must release, or is null after an error report.
// Fonts are not shared here: two calls for the same path and size give two fonts on one stream.
KlyFreeTypeFontImpl* KlyFreeTypeFontCreator::createFont(KlyFontResource* resource)
{
    if (resource == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::createFont] Could not create font instance");
        klytext::reportError("FreeTypeFontCreator", "[KlyFreeTypeFontCreator::createFont] Could not create font instance");
        return nullptr;
    }
    String const& path = resource->getFontPath();
    if (!m_libraryInitialized)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::createFont] Could not create font instance for", path);
        klytext::reportError("FreeTypeFontCreator", "[KlyFreeTypeFontCreator::createFont] Could not create font instance for",
                             path);
        return nullptr;
    }
    if (!m_cachesReady && !createCaches())
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::createFont] Could not initialize freetype cache");
        klytext::reportError("FreeTypeFontCreator", "[KlyFreeTypeFontCreator::createFont] Could not not initialize freetype cache");
        return nullptr;
    }
    KlyFreeTypeStream* stream = nullptr;
    KlyFreeTypeStream** found = path.isEmpty() ? nullptr : m_streams.find(path.getUTF8());
    if (found != nullptr)
    {
        stream = *found;
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                       "[KlyFreeTypeFontCreator::createFont] Reusing stream from the cache for ", path);
    }
    else
    {
        if (m_streamType == StreamPlainFile)
        {
            klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                           "[KlyFreeTypeFontCreator::createFont]: use KlyFreeTypePlainFileStream");
            stream = makeObject<KlyFreeTypePlainFileStream>(this);
        }
        else
        {
            klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                           "[KlyFreeTypeFontCreator::createFont]: use KlyFreeTypeRomMappedFileStream");
            stream = makeObject<KlyFreeTypeRomMappedFileStream>(this);
        }
        if (stream != nullptr)
        {
            stream->open(path);
            // The key is the stream's own path text and not the resource's, so it lives exactly as
            // long as the stream it leads to.
            if (stream->isReady() && m_streams.insert(stream->getPath().getUTF8(), stream))
            {
                klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                               "[KlyFreeTypeFontCreator::createFont] Created stream for ", path);
            }
            else
            {
                // Deleted directly, since a stream that failed to open or to enter the map cannot
                // be found by deleteStream.
                deleteObject(stream);
                stream = nullptr;
            }
        }
    }
    KlyFreeTypeFontImpl* font = nullptr;
    if (stream != nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                       "[KlyFreeTypeFontCreator::createFont] Created font instance in size ", resource->getPixelSize(), " for ",
                       path);
        // Read before the font is built, because the font's constructor takes a reference. If the
        // font's block cannot be allocated, this tells a stream without users, which must be
        // removed, from one that other fonts still need.
        bool unused = stream->refCount() == 0;
        font = makeObject<KlyFreeTypeFontImpl>(stream, resource->getPixelSize(), this);
        if (font != nullptr)
        {
            // The font starts at zero references, so this makes the one the caller receives, or
            // the one that release gives back just below.
            font->ref();
            if (font->getFace() == nullptr)
            {
                // A font without a face serves nothing: it goes, and with
                // it the stream when no other font uses it.
                font->release();
                font = nullptr;
            }
        }
        else if (unused)
        {
            deleteStream(path);
        }
    }
    if (font == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::createFont] Could not create font instance for ", path);
        klytext::reportError("FreeTypeFontCreator", "[KlyFreeTypeFontCreator::createFont] Could not create font instance for ",
                             path);
    }
    return font;
}

// Removes a stream with all that was built on it; an empty or unknown path does nothing. It is
// reached when the last font lets go of the stream, and from createFont when no font could be
// allocated for an unused one.
void KlyFreeTypeFontCreator::deleteStream(String const& path)
{
    KlyFreeTypeStream** found = path.isEmpty() ? nullptr : m_streams.find(path.getUTF8());
    if (found == nullptr)
        return;
    KlyFreeTypeStream* stream = *found;
    klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelDebug,
                   "[KlyFreeTypeFontCreator::deleteStream] Stream will be deleted as it is not of use anymore for font file ",
                   path);
    // The key text lives in the stream: erase before the stream goes.
    m_streams.erase(stream->getPath().getUTF8());
#if KLY_TEXT_HAVE_FREETYPE
    // HarfBuzz fonts hold their faces: they go before the stream the faces
    // read from.
    dropShapingFonts(reinterpret_cast<FTC_FaceID>(const_cast<char*>(stream->getPath().getUTF8())), false);
    // Drops the faces and sizes cached under this id while the stream and its text are still
    // there. Otherwise a later stream whose text landed at the same address could be served the
    // old face.
    if (m_manager != nullptr)
        FTC_Manager_RemoveFaceID(m_manager, reinterpret_cast<FTC_FaceID>(const_cast<char*>(stream->getPath().getUTF8())));
#endif
    // Must stay last: when called from release, path is the stream's own m_path and ends with it.
    deleteObject(stream);
}

#if KLY_TEXT_HAVE_FREETYPE
// Walks backwards so that the entry moved from the end into the gap has already been checked. With
// three entries and the first one dropped, the last takes its place and needs no second look.
// faceId is ignored when all is true.
void KlyFreeTypeFontCreator::dropShapingFonts(FTC_FaceID faceId, bool all)
{
    for (size_t i = m_shaping.size(); i > 0; --i)
    {
        KlyShapingFont* f = m_shaping[i - 1];
        if (!all && f->faceId != faceId)
            continue;
        hb_font_destroy(f->font);
        deleteObject(f);
        m_shaping[i - 1] = m_shaping.back();
        m_shaping.popBack();
    }
}

// Returns the HarfBuzz font for a face and size from a list of at most eight, replacing the least
// recently used. HarfBuzz takes its scale from the size active on the face when the font is made,
// so the caller must have activated that size. The list keeps ownership of the result, which a
// later call or deleteStream may destroy; null means out of memory.
KlyShapingFont* KlyFreeTypeFontCreator::shapingFont(FTC_FaceID faceId, FT_Face face, uint32_t size)
{
    ++m_useCounter;
    size_t oldest = 0;
    for (size_t i = 0; i < m_shaping.size(); ++i)
    {
        KlyShapingFont* f = m_shaping[i];
        if (f->faceId == faceId && f->size == size)
        {
            // Comparing pointers is enough: the HarfBuzz font holds a reference on its face, so
            // the old face cannot be freed and its address cannot return as a different one.
            if (f->face != face)
            {
                // The cache made the face anew: start over on the new one.
                hb_font_destroy(f->font);
                f->font = hb_ft_font_create_referenced(face);
                f->face = face;
                // Data gathered from the old face is dropped along with it.
                f->extents.clear();
                f->known.clear();
            }
            f->lastUse = m_useCounter;
            return f;
        }
        if (m_shaping[i]->lastUse < m_shaping[oldest]->lastUse)
            oldest = i;
    }
    // Makes room before adding. With last uses 5, 3 and 9 among the entries, the one with 3 goes;
    // the last entry fills its place, as the order of the list carries no meaning.
    if (m_shaping.size() >= 8)
    {
        KlyShapingFont* f = m_shaping[oldest];
        hb_font_destroy(f->font);
        deleteObject(f);
        m_shaping[oldest] = m_shaping.back();
        m_shaping.popBack();
    }
    KlyShapingFont* f = makeObject<KlyShapingFont>();
    if (f == nullptr)
        return nullptr;
    if (!m_shaping.tryAppend(f))
    {
        deleteObject(f);
        return nullptr;
    }
    f->faceId = faceId;
    f->face = face;
    f->size = size;
    f->font = hb_ft_font_create_referenced(face);
    f->lastUse = m_useCounter;
    return f;
}

// Called by the cache manager when a face is not cached. It may also run long after a font was
// made, if the manager had dropped the face to stay within its limits, so the stream must stay in
// the map while fonts use it.
FT_Error KlyFreeTypeFontCreator::faceRequester(FTC_FaceID faceId, FT_Library library, FT_Pointer creatorPointer,
                                               FT_Face* face)
{
    if (faceId == nullptr || face == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::faceRequester] Invalid face id for a font.");
        return 1;
    }
    KlyFreeTypeFontCreator* creator = static_cast<KlyFreeTypeFontCreator*>(creatorPointer);
    if (creator == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::faceRequester] no font instance found");
        return 1;
    }
    // Looks up by the text behind the id, so the id must still point to a living stream's path.
    KlyFreeTypeStream** found = creator->m_streams.find(static_cast<char const*>(faceId));
    if (found == nullptr)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::faceRequester] no freetype stream found");
        return 1;
    }
    FT_Error error = (*found)->openFace(library, face);
    if (error != 0)
        return error;
    // Glyph lookups pass Unicode code points, so a font without a Unicode map is refused here
    // instead of giving wrong glyphs later.
    error = FT_Select_Charmap(*face, FT_ENCODING_UNICODE);
    if (error != 0)
    {
        klytext::trace(KLY_TextEngine_FreeType_Creator, TraceLevelError,
                       "[KlyFreeTypeFontCreator::faceRequester] Font file does not contain a character map.");
        klytext::reportError("FreeTypeFontCreator",
                             "[KlyFreeTypeFontCreator::faceRequester] Font file does not contain a character map.");
        // On an error the manager does not take over the face, so it has to be closed here or it
        // would stay open on the stream.
        FT_Done_Face(*face);
        *face = nullptr;
        return error;
    }
    return 0;
}
#endif

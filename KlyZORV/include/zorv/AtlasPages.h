#ifndef ZORV_ATLAS_PAGES_H
#define ZORV_ATLAS_PAGES_H

#include <stdint.h>

#include "zorv/Allocator.h"
#include "zorv/GlyphCache.h"
#include "zorv/LabelProcessor.h"

namespace zorv {

// The GPU side of the glyph cache's atlases, one texture and one vertex
// buffer per atlas, kept in step with the cache and the frame's label
// stream: a new atlas gets its texture, a dirty one is uploaded again, an
// atlas that went away loses both. The back-end's hooks (an object `Hooks`
// with these members) do the API calls:
//   static char const* const kTag;
//   TextureT* createTexture(GlyphCacheAtlas const&);   (null: refused)
//   bool updateTexture(TextureT*, GlyphCacheAtlas const&);
//   void releaseTexture(TextureT*);
//   bool syncVertices(BufferT*& slot, void const* vertices, uint32_t count);
//     (the page's vertex buffer for this frame's count vertices: made,
//     written, kept or destroyed as the back-end's buffers want)
//   void destroyVertices(BufferT*);
template <class TextureT, class BufferT>
class AtlasPages
{
public:
    uint32_t count() const { return m_count; }
    TextureT* texture(uint32_t i) const { return i < m_count ? m_textures[i] : nullptr; }
    BufferT* vertices(uint32_t i) const { return i < m_count ? m_buffers[i] : nullptr; }

    // False when a page could not be had or an upload was refused; the
    // atlases marked dirty are clean afterwards either way.
    template <class Hooks>
    bool synchronise(GlyphCache& cache, StreamBuffer const& stream, Allocator& allocator, Hooks& hooks)
    {
        uint32_t const pages = cache.atlasCount();
        if (!grow(pages, allocator, Hooks::kTag))
            return false;
        bool ok = true;
        for (uint32_t p = 0; p < pages; ++p)
        {
            GlyphCacheAtlas* atlas = cache.atlas(p);
            if (m_textures[p] == nullptr)
            {
                m_textures[p] = hooks.createTexture(*atlas);
                ok = m_textures[p] != nullptr && ok;
            }
            else if (atlas->dirty)
            {
                ok = hooks.updateTexture(m_textures[p], *atlas) && ok;
            }
            atlas->dirty = false;
            uint32_t const vertices = p < stream.atlasCount ? stream.atlases[p].count : 0;
            void const* data = p < stream.atlasCount ? stream.atlases[p].vertices : nullptr;
            ok = hooks.syncVertices(m_buffers[p], data, vertices) && ok;
        }
        releaseFrom(pages, hooks);
        return ok;
    }

    // Releases the pages from `first` on.
    template <class Hooks>
    void releaseFrom(uint32_t first, Hooks& hooks)
    {
        for (uint32_t i = first; i < m_count; ++i)
        {
            if (m_textures[i] != nullptr)
                hooks.releaseTexture(m_textures[i]);
            if (m_buffers[i] != nullptr)
                hooks.destroyVertices(m_buffers[i]);
            m_textures[i] = nullptr;
            m_buffers[i] = nullptr;
        }
        if (first < m_count)
            m_count = first;
    }

    // Frees the page table (its pages released before).
    void freeTable(Allocator& allocator)
    {
        allocator.free(m_textures);
        allocator.free(m_buffers);
        m_textures = nullptr;
        m_buffers = nullptr;
        m_count = m_capacity = 0;
    }

private:
    bool grow(uint32_t count, Allocator& allocator, char const* tag)
    {
        if (count > m_capacity)
        {
            void* t = allocator.reallocate(m_textures, count * static_cast<uint32_t>(sizeof(TextureT*)), tag, __LINE__);
            if (t == nullptr)
                return false;
            m_textures = static_cast<TextureT**>(t);
            void* b = allocator.reallocate(m_buffers, count * static_cast<uint32_t>(sizeof(BufferT*)), tag, __LINE__);
            if (b == nullptr)
                return false;
            m_buffers = static_cast<BufferT**>(b);
            m_capacity = count;
        }
        for (uint32_t i = m_count; i < count; ++i)
        {
            m_textures[i] = nullptr;
            m_buffers[i] = nullptr;
        }
        if (count > m_count)
            m_count = count;
        return true;
    }

    TextureT** m_textures = nullptr;
    BufferT** m_buffers = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

} // namespace zorv

#endif

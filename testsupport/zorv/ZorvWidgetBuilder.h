/*
 * Builds widget caches by hand, so code that reads them can be tested without a scene. The public
 * calls for each kind go through add(), which creates the cache, places it and gives it a draw
 * order, and then fill in the fields of their kind. The builder owns the caches and the label
 * texts they point at, so it must outlive each reference, pointer list and table taken from it.
 * fill() passes the caches on in the order they were made.
 */
#ifndef ZORV_WIDGET_BUILDER_H
#define ZORV_WIDGET_BUILDER_H

#include <deque>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

#include "zorv/WidgetCache.h"

namespace zorvtest {

// Widget caches and tables without a widget model: each call adds one
// visible cache of the given kind; later calls get smaller draw order
// values, as a tree walk hands them out.
class WidgetBuilder
{
public:
    // Keeps a cache together with the string its label points into, so both live equally long.
    struct Owned
    {
        std::unique_ptr<zorv::WidgetCache> cache;
        std::string text;
        std::string symbol;
    };

    explicit WidgetBuilder(uint32_t firstDrawOrder = 1000) : m_order(firstDrawOrder) {}

    zorv::WidgetCache& rectangle(int x, int y, int w, int h, uint32_t fillRGBA, uint32_t border = 0,
                                 uint32_t borderRGBA = 0)
    {
        zorv::WidgetCache& c = add(zorv::kRenderRectangle, x, y, w, h);
        c.rectangle.fillColor = zorv::Color4::fromRGBA(fillRGBA);
        c.rectangle.borderThickness = border;
        c.rectangle.borderColor = zorv::Color4::fromRGBA(borderRGBA);
        return c;
    }
    zorv::WidgetCache& image(int x, int y, int w, int h, uintptr_t resource, int32_t scaleMode = 1,
                             int32_t hAlign = 0, int32_t vAlign = 0)
    {
        zorv::WidgetCache& c = add(zorv::kRenderImage, x, y, w, h);
        c.image.scaleMode = scaleMode;
        c.image.horizontalAlignment = hAlign;
        c.image.verticalAlignment = vAlign;
        c.image.resource = resource;
        return c;
    }
    zorv::WidgetCache& label(int x, int y, int w, int h, std::string const& text, uintptr_t font = 1,
                             uint32_t colorRGBA = 0xFFFFFFFFu)
    {
        zorv::WidgetCache& c = add(zorv::kRenderLabel, x, y, w, h);
        // add() has just appended this label's entry, so the last one is its own.
        Owned& o = m_owned.back();
        o.text = text;
        // The cache points into the owned copy, not the caller's string, which may be a temporary.
        // Empty text becomes null with size 0.
        c.label.text = o.text.empty() ? nullptr : &o.text[0];
        // Size in bytes without the terminator, so a character of several UTF-8 bytes counts more
        // than once.
        c.label.textSize = static_cast<uint32_t>(o.text.size());
        c.label.textColor = zorv::Color4::fromRGBA(colorRGBA);
        c.label.horizontalAlignment = 0;
        c.label.verticalAlignment = 0;
        c.label.truncationSymbol = nullptr;
        c.label.truncationSymbolSize = 0;
        c.label.truncationPolicy = 1;
        c.label.lineGap = 0;
        c.label.maxLineCount = 0;
        c.label.hasMultiLine = false;
        c.label.font = font;
        // add() sets only the visible flag; a label is marked ready as well, once its fields are
        // filled.
        c.flags |= zorv::kFlagLabelReady;
        return c;
    }
    zorv::WidgetCache& model(int x, int y, int w, int h, uintptr_t resource)
    {
        zorv::WidgetCache& c = add(zorv::kRenderModel, x, y, w, h);
        c.model.resource = resource;
        return c;
    }
    // Replaces a label's text (the cache points at the builder's copy).
    void setText(zorv::WidgetCache& c, std::string const& text)
    {
        for (auto& o : m_owned)
        {
            // The owner is found by the cache's address; a cache from another builder matches
            // nothing and stays as it was.
            if (o.cache.get() != &c)
                continue;
            o.text = text;
            // Assigning the string may move its buffer, so pointer and size are both set again.
            // Flags and other label fields are not touched.
            c.label.text = o.text.empty() ? nullptr : &o.text[0];
            c.label.textSize = static_cast<uint32_t>(o.text.size());
        }
    }
    static void clipTo(zorv::WidgetCache& c, int16_t left, int16_t top, int16_t right, int16_t bottom)
    {
        // The flag and the rectangle are set together. The arguments are edges, not a position and
        // size as in the calls that add widgets.
        c.flags |= zorv::kFlagViewPortClip;
        c.clip = zorv::ClipRect{left, top, right, bottom};
    }

    std::vector<zorv::WidgetCache*> of(int32_t type) const
    {
        // The pointers are borrowed and come in the order of creation, so draw orders do not rise
        // along the list.
        std::vector<zorv::WidgetCache*> out;
        for (auto const& o : m_owned)
            if (o.cache->type == type)
                out.push_back(o.cache.get());
        return out;
    }
    std::vector<zorv::WidgetCache*> all() const
    {
        std::vector<zorv::WidgetCache*> out;
        for (auto const& o : m_owned)
            out.push_back(o.cache.get());
        return out;
    }
    // A frame table of every cache (through WidgetTable::add).
    bool fill(zorv::WidgetTable& table) const
    {
        // Stops at the first cache the table refuses and does not take back the ones added before
        // it.
        for (auto const& o : m_owned)
            if (!table.add(o.cache->type, o.cache.get()))
                return false;
        return true;
    }

private:
    zorv::WidgetCache& add(int32_t type, int x, int y, int w, int h)
    {
        // The entry goes into the deque before its cache is made, so the builder owns the cache
        // from the start.
        m_owned.push_back(Owned());
        m_owned.back().cache.reset(new zorv::WidgetCache(nullptr, type));
        zorv::WidgetCache& c = *m_owned.back().cache;
        c.x = x;
        c.y = y;
        c.width = w;
        c.height = h;
        // Starting at 1000, widgets get 1000, 999, 998 and so on. The count stops at 0 instead of
        // wrapping: a start of 2 gives 2, 1, 0, 0, so a test that needs distinct orders must start
        // high enough.
        c.drawOrder = m_order > 0 ? m_order-- : 0;
        // Added with or, which keeps flags the constructor may have set.
        c.flags |= zorv::kFlagVisible;
        return c;
    }

    // A deque: the texts the caches point at never move.
    std::deque<Owned> m_owned;
    // The draw order the next widget gets.
    uint32_t m_order;
};

} // namespace zorvtest

#endif

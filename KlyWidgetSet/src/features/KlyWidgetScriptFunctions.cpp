/*
 * Offers two functions to scripts, one giving a widget's child count and one the number of lines a
 * label's text takes up. Both take the widget from the parameter stack and push one integer back,
 * zero when there is nothing to count. The line count is found by having the text engine lay out
 * the text with the label's own font, size and alignment. The property refs this needs are kept in
 * the cache entry of the view factory, filled when the functions are bound or at the first call
 * that finds them missing.
 */
#include "features/KlyWidgetScriptFunctions.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyFontResource.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyResourceData.h"
#include "KlyResourceFile.h"
#include "KlyResourcer.h"
#include "KlyTextEngine.h"
#include "KlyWidgetSetCache.h"
#include "KlyWidgetSetProps.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"

namespace {

// The font of a label for one layout: the file path and pixel size of the
// resourcer's font data.
class LineCounterFont : public KlyFontResource
{
public:
    // Takes the first reference on behalf of the creator, who gives it back with release.
    LineCounterFont(kly::container::String const& path, uint32_t size) : m_path(path), m_size(size) { m_refs.increment(); }
    void addRef() override { m_refs.increment(); }
    void release() override
    {
        // The last release runs the destructor by hand and returns the block to KlyMemoryManager,
        // because openFont builds the object with placement new in memory from there. A plain
        // delete would use the wrong allocator.
        if (!m_refs.decrement())
        {
            this->~LineCounterFont();
            KlyMemoryManager::freeMem(this);
        }
    }
    kly::container::String const& getFontPath() const override { return m_path; }
    uint32_t getPixelSize() const override { return m_size; }

private:
    KlyAtomicCounter m_refs;
    kly::container::String m_path;
    uint32_t m_size;
};

// Follows the label's font property to the resourcer's font data and wraps its path and size. The
// caller owns the returned reference; null means that some link of that chain is missing.
KlyFontResource* openFont(KlyCoreContext* c, KlyWidgetModel* label, PropertyRef const& font)
{
    if (!font.isResolved() || c->modelContext == nullptr)
        return nullptr;
    KlyResourcer* resourcer = c->modelContext->getResourcer();
    if (resourcer == nullptr)
        return nullptr;
    KlyResourceValue handle = 0;
    // The read uses the type the label itself reports for the property, and a handle of zero
    // counts as no font.
    uint32_t const type = label->getPropertyType(c, font.propertyIndex);
    if (label->readValue(c, font.propertyIndex, type, &handle, sizeof(handle)) != KlyPropertyStatus::OK || handle == 0)
        return nullptr;
    unsigned short const format = resourcer->findType("font");
    KlyResourceDataRef data;
    // Starts as a failure, so a lookup that leaves it untouched is not taken for success.
    unsigned status = 1;
    resourcer->getResourceFormatData(data, handle, format, status);
    // The class check must come before the static_cast below, which checks nothing itself.
    if (status != 0 || data.isNull() || data->getDataClass() != KlyResourceData::ClassFont)
        return nullptr;
    KlyFontResourceData const* f = static_cast<KlyFontResourceData const*>(data.get());
    void* block = KlyMemoryManager::allocMem(sizeof(LineCounterFont));
    if (block == nullptr)
        return nullptr;
    return new (block) LineCounterFont(f->getPath(), f->getFontSize());
}

void resolveLineRefs(KlyViewFactory* factory, KlyLineCounterRefs& l)
{
    PropertyRef* widgetRefs[] = {&l.text, &l.font, &l.horizontalAlign, &l.verticalAlign, &l.width, &l.height};
    for (PropertyRef* r : widgetRefs)
        factory->resolveProperties(r, 1);
    factory->resolveFeatureProperties(&l.lineGap, 1);
    factory->resolveFeatureProperties(&l.maxLineCount, 1);
    l.multiLineFeature = factory->getFeatureClassIndex("MultiLine");
    // lineCount takes a labelType of 0xFFFF to mean that the refs are not resolved yet, and calls
    // this function again while it stays so.
    l.labelType = factory->getWidgetClassIndex("KlyLabel");
}

// Gives 0 for anything that is not a label, or when the text engine or the font is missing. A
// label without the multi-line feature is one line by definition and needs no layout.
int32_t lineCount(KlyCoreRuntime* core, KlyWidgetModel* w)
{
    KlyCoreContext* c = core != nullptr ? core->getCoreContext() : nullptr;
    KlyViewFactory* factory = c != nullptr ? c->getViewFactory() : nullptr;
    KlyViewFactoryCache* cache = klyws::cacheFor(factory);
    if (w == nullptr || cache == nullptr)
        return 0;
    KlyLineCounterRefs& l = cache->lines;
    if (l.labelType == 0xFFFFu)
        resolveLineRefs(factory, l);
    if (!klyws::isKindOf(factory, w, l.labelType))
        return 0;
    KlyWidgetFeatureModel* multiLine = l.multiLineFeature != 0xFFFFu ? w->hasFeature(c, l.multiLineFeature) : nullptr;
    if (multiLine == nullptr)
        return 1;
    KlyTextEngine* engine = static_cast<KlyTextEngine*>(core->getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN));
    if (engine == nullptr)
        return 0;
    // From here on a reference is held: a return added before font->release() would leak it.
    KlyFontResource* font = openFont(c, w, l.font);
    if (font == nullptr)
        return 0;
    KlyTextMeasureRequest request;
    request.font = font;
    request.multiLine = 1;
    // Gap and line limit come from the multi-line feature, while size and alignment come from the
    // label.
    klyws::readInt(c, multiLine, l.lineGap, request.lineGap);
    klyws::readInt(c, multiLine, l.maxLineCount, request.maxLineCount);
    klyws::readInt(c, w, l.width, request.width);
    klyws::readInt(c, w, l.height, request.height);
    klyws::readInt(c, w, l.horizontalAlign, request.horizontalAlignment);
    klyws::readInt(c, w, l.verticalAlign, request.verticalAlignment);
    kly::container::String text;
    if (l.text.isResolved())
        w->readObject(c, l.text.propertyIndex, KLY_TYPE_STRING, &text);
    KlyTextGlyphs* glyphs = nullptr;
    engine->process(glyphs, text, request);
    int32_t lines = 0;
    // Without glyphs the result stays zero; otherwise they are released once their line count has
    // been copied.
    if (glyphs != nullptr)
    {
        lines = static_cast<int32_t>(glyphs->getLineCount());
        glyphs->release();
    }
    font->release();
    return lines;
}

} // namespace

namespace klyws {

void widgetGetChildCount(void* core, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = popWidget(stack);
    KlyCoreRuntime* runtime = static_cast<KlyCoreRuntime*>(core);
    int32_t count = 0;
    // Keeps the low 16 bits of the count, so 65,535 is the largest result.
    if (w != nullptr && runtime != nullptr)
        count = static_cast<int32_t>(w->getChildCount(runtime->getCoreContext()) & 0xFFFFu);
    // Pushed even for a null widget or core, so the script gets a result in either case.
    pushInt(stack, count);
}

void getLineCount(void* core, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = popWidget(stack);
    pushInt(stack, lineCount(static_cast<KlyCoreRuntime*>(core), w));
}

// Does nothing without a model context. A view factory is not required yet: when there is none,
// lineCount resolves the refs at its first call with one.
void bindWidgetFunctions(KlyCoreRuntime* core)
{
    if (core == nullptr || core->getModelContext() == nullptr)
        return;
    klyws::FunctionBinding const bindings[] = {{"widgetGetChildCount", &widgetGetChildCount},
                                               {"getLineCount", &getLineCount}};
    // The last argument is the number of entries in bindings and must change along with the array.
    // Both bound functions cast their void pointer back to KlyCoreRuntime.
    klyws::bindFunctions(core, nullptr, core, bindings, 2);
    KlyCoreContext* c = core->getCoreContext();
    KlyViewFactory* factory = c != nullptr ? c->getViewFactory() : nullptr;
    KlyViewFactoryCache* cache = cacheFor(factory);
    if (cache != nullptr)
        resolveLineRefs(factory, cache->lines);
}

} // namespace klyws

/*
 * Lays out a resolved text for one font and one box, giving glyph indices, pixel positions, glyph
 * counts per line and a bounding box. MultiLineText decodes the text to code points, splits it
 * into paragraphs and direction runs, shapes them with HarfBuzz, wraps or truncates what exceeds
 * the width, and finally writes the result. Lines and runs are linked lists in text order; the
 * truncation policy decides whether they are walked from the start or from the end, and text is
 * cut at the far side of that walk. Shaped coordinates are in 1/64 pixel, line widths in whole
 * pixels.
 */
#include "KlyTextLayout.h"

#include <new>
#include <string.h>

#include "KlyFreeTypeFont.h"
#include "KlyTextEngineImpl.h"
#include "KlyTextEngineTrace.h"
#include "KlyTextResolve.h"
#include "container/KlyMap.h"
#include "memory/KlyMemoryManager.h"

#if KLY_TEXT_HAVE_FREETYPE
#include <hb-ft.h>
#include <hb.h>
#include <unicode/ubidi.h>
#endif

using kly::container::String;
using kly::memory::GrowArray;

namespace klytext {

// ------------------------------------------------------------ TextGlyphs

TextGlyphsImpl::TextGlyphsImpl(KlyFreeTypeFontImpl* font, KlyTextEngineLock* lock)
    : m_font(font), m_lock(lock), m_lineCount(0), m_hasBox(false), m_blockTop(0), m_blockBottom(0)
{
    m_box.left = m_box.right = m_box.bottom = m_box.top = 0;
    // The count starts at one, and that reference belongs to whoever created the object. The font
    // is held for the text's whole life and given back by the destructor.
    m_refs.increment();
    if (m_font != nullptr)
        m_font->ref();
}

TextGlyphsImpl::~TextGlyphsImpl()
{
    if (m_font != nullptr)
        m_font->release();
}

int32_t TextGlyphsImpl::getHeight() const
{
    // The subtraction runs in 64 bits because two 32-bit edges can lie further apart than an
    // int32_t holds. emit sets the block edges even for a text without glyphs, so it is the empty
    // test that makes such a height 0.
    return m_indices.empty() ? 0 : clamp32(static_cast<int64_t>(m_blockBottom) - m_blockTop);
}

int32_t TextGlyphsImpl::getWidth() const
{
    return m_indices.empty() ? 0 : clamp32(static_cast<int64_t>(m_box.right) - m_box.left);
}

KlyGlyphList TextGlyphsImpl::getGlyphs() const
{
    KlyGlyphList list;
    // The list borrows the text's own array, so it must not be used after the reference to this
    // text is given up.
    list.indices = m_indices.data();
    list.count = static_cast<uint32_t>(m_indices.size());
    return list;
}

void TextGlyphsImpl::release()
{
    // decrement answers true while references are left; the last release alone goes on to destroy
    // the object.
    if (m_refs.decrement())
        return;
    // The font's last reference may go with this text, and with it the
    // stream and its cached face: that runs under the engine's lock unless
    // the caller is inside the engine already.
    // The lock belongs to the font's creator, which this text's font keeps
    // alive; a reference of its own keeps it past the font's release, so
    // the lock can be left afterwards even when the engine is gone.
    KlyFreeTypeFontCreator* owner = m_font != nullptr ? m_font->getCreator() : nullptr;
    if (owner != nullptr)
        owner->addReference();
    // Copied to a local, like owner above, because the members are gone once the destructor has
    // run. locked becomes true just when this call took the lock, so a caller already inside the
    // engine keeps its own hold.
    KlyTextEngineLock* lock = m_lock;
    bool locked = lock != nullptr && !lock->heldByCaller() && lock->enter();
    // The object was built with placement new in a block from KlyMemoryManager, so it is destroyed
    // by hand and its block returned there; a plain delete would not match.
    this->~TextGlyphsImpl();
    KlyMemoryManager::freeMem(this);
    if (locked)
        lock->leave();
    if (owner != nullptr)
        owner->releaseReference();
}

#if KLY_TEXT_HAVE_FREETYPE

namespace {


template <typename T, typename... A>
T* makeObject(A&&... args)
{
    // Null when no block can be had, so callers have to test the result. The arguments reach the
    // constructor as lvalues, and the object must be freed with deleteObject.
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block == nullptr ? nullptr : new (block) T(args...);
}

template <typename T>
void deleteObject(T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    KlyMemoryManager::freeMem(object);
}

// A placed glyph in 1/64 pixel, relative to its own run and with y growing downwards; emit turns
// it into whole pixels on the line.
struct Glyph
{
    uint32_t index;
    int64_t x;
    int64_t y;
};

// A stretch of text with one direction, covering the code points [start, end) of m_chars. Glyphs,
// box and width are refilled by shapeAndCount and may be cleared again, while committed remembers
// the pixels taken from the line, so that they can be given back after the glyphs are gone.
struct TextScript
{
    TextScript(uint32_t s, uint32_t e, uint8_t d)
        : prev(nullptr), next(nullptr), start(s), end(e), curLen(0), dir(d), flipped(false), fitted(0),
          hasSymbol(false), boxLeft(0), boxRight(0), boxBottom(0), boxTop(0), width(0), committed(0), x(0), visual(-1)
    {
    }
    TextScript* prev;
    TextScript* next;
    uint32_t start;
    uint32_t end;
    // Kept characters (trailing policy) or cut characters (leading policy).
    uint32_t curLen;
    uint8_t dir;
    bool flipped;
    // Number of placed glyphs up to the last point at which the run still fitted the line.
    // clearGlyphs leaves it alone, because wrap and charFit need it after an overflow has
    // discarded the glyphs.
    uint32_t fitted;
    bool hasSymbol;
    GrowArray<Glyph> glyphs;
    // Bounds of the placed glyphs in 1/64 pixel; sideways they cover ink and advance together.
    // width is the same span in whole pixels, as runWidth rounds it.
    int64_t boxLeft, boxRight, boxBottom, boxTop;
    int64_t width;
    // The width taken from the line by the last real layout.
    int64_t committed;
    int64_t x;
    int64_t visual;
};

// One output line. first and last follow text order under both policies. remaining starts at the
// request's width in pixels, shrinks as runs are laid out, and what is left at the end becomes the
// alignment offset in emit.
struct TextLine
{
    TextLine()
        : prev(nullptr), next(nullptr), first(nullptr), last(nullptr), remaining(0), overflowed(false), isLast(false),
          continuation(false), breakRun(nullptr), breakPos(0)
    {
    }
    TextLine* prev;
    TextLine* next;
    TextScript* first;
    TextScript* last;
    int64_t remaining;
    bool overflowed;
    bool isLast;
    // Set on lines made by wrapping. Their runs have been cut by direction already, and
    // cutIntoRuns expects a line with a single run, so layoutLine skips it for them.
    bool continuation;
    // The blank farthest along the walk that the laid-out runs offered. wrap falls back on it when
    // a later run overflows without a usable blank of its own. It is cleared when its run leaves
    // the line, so it does not point at a deleted run.
    TextScript* breakRun;
    uint32_t breakPos;  // absolute position of the blank
};

struct BidiRun
{
    uint32_t start;
    uint32_t limit;
    uint8_t dir;
};

// The bidi analysis of the whole resolved text. Runs count code points;
// ICU counts UTF-16 units, so positions are mapped both ways once.
class BidiParagraph
{
public:
    BidiParagraph() : m_para(nullptr), m_line(nullptr) {}
    ~BidiParagraph()
    {
        // The line object refers to the paragraph object, so it is closed first.
        if (m_line != nullptr)
            ubidi_close(m_line);
        if (m_para != nullptr)
            ubidi_close(m_para);
    }

    bool ok() const { return m_para != nullptr; }

    void analyse(uint32_t const* chars, uint32_t n)
    {
        // Without text or memory m_para stays null, ok() answers false and each line keeps its
        // single left-to-right run. Two units per code point is the worst case, a surrogate pair
        // for each character.
        if (n == 0 || !m_cpToU16.tryReserve(n + 1) || !m_u16.tryReserve(n * 2u + 1))
            return;
        for (uint32_t i = 0; i < n; ++i)
        {
            // For the code points 0x41, 0x1F600, 0x42 the units are 0041, D83D, DE00, 0042;
            // m_cpToU16 becomes 0, 1, 3, 4 and m_u16ToCp becomes 0, 1, 1, 2, 3. The extra last
            // entry of both maps lets an exclusive end be mapped in the same way as a start.
            m_cpToU16.tryAppend(static_cast<uint32_t>(m_u16.size()));
            uint32_t c = chars[i];
            if (c >= 0x10000 && c <= 0x10FFFF)
            {
                c -= 0x10000;
                m_u16.tryAppend(static_cast<UChar>(0xD800 + (c >> 10)));
                m_u16.tryAppend(static_cast<UChar>(0xDC00 + (c & 0x3FF)));
            }
            else
            {
                // A value above 0x10FFFF has no UTF-16 form and becomes U+FFFD, a single unit, so
                // the two maps stay in step.
                m_u16.tryAppend(static_cast<UChar>(c > 0xFFFF ? 0xFFFD : c));
            }
        }
        m_cpToU16.tryAppend(static_cast<uint32_t>(m_u16.size()));
        uint32_t len16 = static_cast<uint32_t>(m_u16.size());
        // ICU takes text lengths as int32_t, so a longer text gets no analysis.
        if (len16 > 0x7FFFFFFFu || !m_u16ToCp.tryReserve(len16 + 1))
            return;
        for (uint32_t i = 0; i < n; ++i)
        {
            for (uint32_t u = m_cpToU16[i]; u < m_cpToU16[i + 1]; ++u)
                m_u16ToCp.tryAppend(i);
        }
        m_u16ToCp.tryAppend(n);
        UErrorCode err = U_ZERO_ERROR;
        m_para = ubidi_open();
        if (m_para == nullptr)
            return;
        ubidi_setReorderingMode(m_para, UBIDI_REORDER_DEFAULT);
        ubidi_setReorderingOptions(m_para, UBIDI_OPTION_REMOVE_CONTROLS);
        // UBIDI_DEFAULT_LTR takes the base direction from the first strong character and uses left
        // to right if there is none. ICU keeps a pointer to the text and makes no copy, so m_u16
        // must not change while m_para is in use.
        ubidi_setPara(m_para, m_u16.data(), static_cast<int32_t>(len16), UBIDI_DEFAULT_LTR, nullptr, &err);
        int32_t count = U_SUCCESS(err) ? ubidi_countRuns(m_para, &err) : 0;
        if (U_FAILURE(err))
        {
            drop();
            return;
        }
        for (int32_t i = 0; i < count; ++i)
        {
            int32_t ls = 0, len = 0;
            // The runs arrive in visual order; insertSorted puts them back into text order, which
            // the binary search in runAt relies on.
            UBiDiDirection d = ubidi_getVisualRun(m_para, i, &ls, &len);
            if (ls < 0 || static_cast<uint32_t>(ls) >= len16)
                continue;
            int32_t limit = ls;
            ubidi_getLogicalRun(m_para, ls, &limit, nullptr);
            if (limit <= ls || static_cast<uint32_t>(limit) > len16)
                continue;
            BidiRun r;
            r.start = m_u16ToCp[static_cast<uint32_t>(ls)];
            r.limit = m_u16ToCp[static_cast<uint32_t>(limit)];
            r.dir = d == UBIDI_RTL ? 1 : 0;
            if (r.limit <= r.start)
                continue;
            if (!insertSorted(r))
            {
                drop();
                return;
            }
        }
        m_line = ubidi_open();
    }

    // The direction at p and the limit of its run (0 and the next run's
    // start, or none, when no run holds p).
    uint8_t runAt(uint32_t p, uint32_t& limit) const
    {
        // Finds the first run that starts after p; the run before it is the only one that can hold
        // p. With runs [0, 5) and [5, 9), p = 6 ends at lo = 2, so the second run answers with
        // limit 9. A p in a gap is treated as left to right up to the next run.
        size_t lo = 0, hi = m_runs.size();
        while (lo < hi)
        {
            size_t mid = (lo + hi) / 2;
            if (m_runs[mid].start <= p)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0 && p < m_runs[lo - 1].limit)
        {
            limit = m_runs[lo - 1].limit;
            return m_runs[lo - 1].dir;
        }
        limit = lo < m_runs.size() ? m_runs[lo].start : 0xFFFFFFFFu;
        return 0;
    }

    // The logical map of the line [s, e) in code points; false without one.
    bool lineMap(uint32_t s, uint32_t e, GrowArray<int32_t>& map, uint32_t& base)
    {
        // e may equal the text length, since m_cpToU16 has one entry more than there are
        // characters. On false the caller keeps the runs in text order.
        if (m_para == nullptr || m_line == nullptr || e <= s || e >= m_cpToU16.size())
            return false;
        UErrorCode err = U_ZERO_ERROR;
        uint32_t s16 = m_cpToU16[s], e16 = m_cpToU16[e];
        ubidi_setLine(m_para, static_cast<int32_t>(s16), static_cast<int32_t>(e16), m_line, &err);
        if (U_FAILURE(err))
            return false;
        int32_t processed = ubidi_getProcessedLength(m_line);
        if (processed <= 0)
            return false;
        map.clear();
        if (!map.tryReserve(static_cast<size_t>(processed)))
            return false;
        // ubidi_getLogicalMap writes straight into the storage, so the array needs its full size
        // beforehand.
        for (int32_t i = 0; i < processed; ++i)
            map.tryAppend(-1);
        ubidi_getLogicalMap(m_line, map.data(), &err);
        if (U_FAILURE(err))
            return false;
        // Index 0 of the map stands for unit s16, so a caller subtracts base from u16Of before it
        // looks a character up.
        base = s16;
        return true;
    }

    uint32_t u16Of(uint32_t cp) const { return m_cpToU16[cp]; }

private:
    // After a failure ok() must answer false and no half-built run list may remain; lines are then
    // laid out as one run each.
    void drop()
    {
        if (m_para != nullptr)
            ubidi_close(m_para);
        m_para = nullptr;
        m_runs.clear();
    }

    bool insertSorted(BidiRun const& r)
    {
        size_t i = m_runs.size();
        while (i > 0 && m_runs[i - 1].start > r.start)
            --i;
        return m_runs.tryInsert(i, r);
    }

    UBiDi* m_para;
    UBiDi* m_line;
    GrowArray<UChar> m_u16;
    GrowArray<uint32_t> m_cpToU16;
    GrowArray<uint32_t> m_u16ToCp;
    GrowArray<BidiRun> m_runs;
};

// Holds all the state of one layout and is meant for a single use: the constructor decodes,
// prepares the font and builds one line over the whole text, process does the work and gives the
// result away, and the destructor frees what is left.
class MultiLineText
{
public:
    enum Mode { Real, Measure, Force, Count };

    MultiLineText(String const& resolved, KlyTextMeasureRequest const& request, KlyFreeTypeFontImpl* font,
                  uint32_t replacement, KlyTextEngineLock* lock)
        : m_request(request), m_font(font), m_replacement(replacement), m_leading(request.truncationPolicy == 0),
          m_first(nullptr), m_last(nullptr), m_result(nullptr), m_hbFont(nullptr), m_funcs(nullptr), m_buffer(nullptr),
          m_metrics(), m_shaping(nullptr), m_limit(0), m_probeRun(nullptr), m_probeSpan(0)
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_MultiLineText_Create);
        decode(resolved, m_chars);
        decode(request.truncationSymbol, m_symbol);
        // The result is made before the face is looked at, so a font without a face still yields
        // an empty text object instead of null.
        m_result = makeObject<TextGlyphsImpl>(font, lock);
        FT_Face face = font->getFace();
        m_metrics = face == nullptr ? computeLineMetrics(font->getPixelSize(), 0, 0, 0, request.lineGap)
                                    : computeLineMetrics(font->getPixelSize(), face->units_per_EM, face->bbox.yMin,
                                                         face->bbox.yMax, request.lineGap);
        if (face == nullptr || m_result == nullptr)
            return;
        m_shaping = font->getCreator()->shapingFont(font->getFaceId(), face, font->getPixelSize());
        hb_font_t* ft = nullptr;
        // The creator's shaping font is shared beyond this layout. Taking a reference lets the
        // destructor treat m_hbFont alike, whether it is shared or made here.
        if (m_shaping != nullptr)
            ft = hb_font_reference(m_shaping->font);
        else
            ft = hb_ft_font_create_referenced(face);
        if (replacement != 0)
        {
            m_funcs = hb_font_funcs_create();
            hb_font_funcs_set_nominal_glyph_func(m_funcs, &MultiLineText::nominalGlyph, nullptr, nullptr);
            hb_font_funcs_make_immutable(m_funcs);
            // The sub font overrides just the nominal glyph lookup and passes the rest on to ft.
            // It holds its own reference to ft, so the one taken above is dropped. this is stored
            // as callback data, which means the object must stay at its address while the font is
            // in use.
            m_hbFont = hb_font_create_sub_font(ft);
            hb_font_set_funcs(m_hbFont, m_funcs, this, nullptr);
            hb_font_destroy(ft);
        }
        else
        {
            m_hbFont = ft;
        }
        m_buffer = hb_buffer_create();
        // hb_buffer_create does not answer null when memory runs out but returns an inert buffer,
        // so success has to be asked for. A null m_buffer makes process return the empty result.
        if (!hb_buffer_allocation_successful(m_buffer))
        {
            hb_buffer_destroy(m_buffer);
            m_buffer = nullptr;
        }
        m_bidi.analyse(m_chars.data(), static_cast<uint32_t>(m_chars.size()));
        // One line with one run over the whole text; paragraphs below.
        TextLine* line = makeObject<TextLine>();
        TextScript* run = makeObject<TextScript>(0u, static_cast<uint32_t>(m_chars.size()), uint8_t(0));
        if (line == nullptr || run == nullptr)
        {
            deleteObject(line);
            deleteObject(run);
            return;
        }
        line->first = line->last = run;
        m_first = m_last = line;
    }

    ~MultiLineText()
    {
        for (TextLine* l = m_first; l != nullptr;)
        {
            TextLine* n = l->next;
            deleteLine(l);
            l = n;
        }
        if (m_buffer != nullptr)
            hb_buffer_destroy(m_buffer);
        if (m_hbFont != nullptr)
            hb_font_destroy(m_hbFont);
        if (m_funcs != nullptr)
            hb_font_funcs_destroy(m_funcs);
        // Still set only when process has not handed the result over.
        if (m_result != nullptr)
            m_result->release();
    }

    TextGlyphsImpl* process()
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_MultiLineText_Process);
        if (m_result == nullptr)
            return nullptr;
        if (m_first != nullptr && m_hbFont != nullptr && m_buffer != nullptr)
        {
            // Without multiLine a line feed does not start a new line; it stays in the run like
            // other characters.
            if (m_request.multiLine != 0)
                splitParagraphs();
            layoutLines();
            emit();
        }
        TextGlyphsImpl* r = m_result;
        // Ownership goes to the caller; clearing the member keeps the destructor from releasing
        // that reference.
        m_result = nullptr;
        return r;
    }

private:
    static void decode(String const& s, GrowArray<uint32_t>& out)
    {
        String::iterator_t it = nullptr;
        // A text that cannot be iterated leaves the array empty, and a failed append keeps the
        // characters decoded so far.
        if (!s.initIteration(it, 0))
            return;
        unsigned c = 0;
        while (s.nextUnicode(it, c))
        {
            if (!out.tryAppend(c))
                return;
        }
    }

    static hb_bool_t nominalGlyph(hb_font_t* font, void* fontData, hb_codepoint_t unicode, hb_codepoint_t* glyph, void*)
    {
        MultiLineText* self = static_cast<MultiLineText*>(fontData);
        hb_font_t* parent = hb_font_get_parent(font);
        // The parent font is asked first. A character it lacks takes the glyph of the replacement
        // character, and false is answered when the font has neither.
        if (hb_font_get_nominal_glyph(parent, unicode, glyph))
            return true;
        return self->m_replacement != 0 && hb_font_get_nominal_glyph(parent, self->m_replacement, glyph);
    }

    static void deleteLine(TextLine* l)
    {
        for (TextScript* r = l->first; r != nullptr;)
        {
            TextScript* n = r->next;
            deleteObject(r);
            r = n;
        }
        deleteObject(l);
    }

    // ---- walking order helpers
    TextScript* firstRun(TextLine* l) const { return m_leading ? l->last : l->first; }
    // The walk starts at the side whose text is kept: the trailing policy goes from the first run
    // to the last, the leading policy from the last to the first. The prev and next links
    // themselves follow text order in both cases.
    TextScript* nextRun(TextScript* r) const { return m_leading ? r->prev : r->next; }
    TextScript* prevRun(TextScript* r) const { return m_leading ? r->next : r->prev; }
    TextLine* nextLine(TextLine* l) const { return m_leading ? l->prev : l->next; }
    uint32_t range(TextScript const* r) const { return r->end - r->start; }
    // curLen of an uncut run: its range under the trailing policy, 0 under the leading one. For a
    // run [20, 30) that keeps 4 characters, curLen is 4 and keptRange gives [20, 24), while under
    // the leading policy curLen is 6 and keptRange gives [26, 30).
    uint32_t fullLen(TextScript const* r) const { return m_leading ? 0 : range(r); }
    // curLen for k kept characters.
    uint32_t lenForKept(TextScript const* r, uint32_t k) const { return m_leading ? range(r) - k : k; }
    uint32_t keptOf(TextScript const* r) const { return m_leading ? range(r) - r->curLen : r->curLen; }
    void keptRange(TextScript const* r, uint32_t& a, uint32_t& b) const
    {
        if (m_leading)
        {
            a = r->start + r->curLen;
            b = r->end;
        }
        else
        {
            a = r->start;
            b = r->start + r->curLen;
        }
    }
    static bool isBlank(uint32_t c) { return c == 0x20 || c == 0x09; }

    void insertLineAfterWalk(TextLine* line, TextLine* added)
    {
        // Next in walking order: after in text order (trailing), before
        // (leading).
        if (!m_leading)
        {
            added->prev = line;
            added->next = line->next;
            if (line->next != nullptr)
                line->next->prev = added;
            else
                m_last = added;
            line->next = added;
        }
        else
        {
            added->next = line;
            added->prev = line->prev;
            if (line->prev != nullptr)
                line->prev->next = added;
            else
                m_first = added;
            line->prev = added;
        }
    }

    void splitParagraphs()
    {
        TextLine* line = m_first;
        TextScript* run = line->first;
        uint32_t n = static_cast<uint32_t>(m_chars.size());
        uint32_t s = 0;
        TextLine* current = line;
        for (uint32_t i = 0; i < n; ++i)
        {
            // The line feed itself belongs to no run: for the characters a, LF, b the runs become
            // [0, 1) and [2, 3). An added run already reaches the end of the text, so the last
            // paragraph needs no correction, and a final line feed yields an empty last line.
            if (m_chars[i] != 0x0A)
                continue;
            TextLine* added = makeObject<TextLine>();
            TextScript* addedRun = added == nullptr ? nullptr : makeObject<TextScript>(i + 1, n, uint8_t(0));
            if (addedRun == nullptr)
            {
                deleteObject(added);
                break;  // the rest stays on the current line
            }
            TextScript* cur = current->first;
            cur->start = s;
            cur->end = i;
            added->first = added->last = addedRun;
            added->prev = current;
            current->next = added;
            m_last = added;
            current = added;
            s = i + 1;
        }
        (void)run;
    }

    void layoutLines()
    {
        // budget is a number of lines. The first line walked is laid out even with a budget of 0,
        // as the test below needs emitted > 0. With a budget of 2, the first line may wrap, the
        // second is laid out as the last one and truncated, and the others are deleted.
        int64_t budget = lineBudget(m_request.height, m_request.maxLineCount, m_metrics.lineGap, m_metrics.lineHeight);
        int64_t emitted = 0;
        TextLine* line = m_leading ? m_last : m_first;
        while (line != nullptr)
        {
            if (emitted > 0 && emitted >= budget)
            {
                // This line and every later one in walking order go.
                while (line != nullptr)
                {
                    TextLine* n = nextLine(line);
                    unlinkLine(line);
                    deleteLine(line);
                    line = n;
                }
                break;
            }
            layoutLine(line, emitted + 1 >= budget);
            ++emitted;
            // Asked only after the layout, because wrapping inserts the overflowing text as a new
            // line directly behind this one in walking order.
            line = nextLine(line);
        }
    }

    // Takes the line out of the list without freeing it; the next line has to be read before this,
    // and deleteLine has to follow.
    void unlinkLine(TextLine* l)
    {
        if (l->prev != nullptr)
            l->prev->next = l->next;
        else
            m_first = l->next;
        if (l->next != nullptr)
            l->next->prev = l->prev;
        else
            m_last = l->prev;
    }

    void cutIntoRuns(TextLine* line)
    {
        TextScript* whole = line->first;
        uint32_t s = whole->start, e = whole->end;
        if (!m_bidi.ok() || e <= s)
            return;
        TextScript* first = nullptr;
        TextScript* last = nullptr;
        uint32_t p = s;
        while (p < e)
        {
            uint32_t limit = 0;
            uint8_t dir = m_bidi.runAt(p, limit);
            // The limit may lie beyond the line, or be the largest value when no later run exists.
            // Ending the piece at e keeps it inside the line and guarantees that p moves forward.
            if (limit > e || limit <= p)
                limit = e;
            // The existing run becomes the first piece, so last is set by the time an allocation
            // can fail.
            TextScript* r = (p == s) ? whole : makeObject<TextScript>(p, limit, dir);
            if (r == nullptr)
            {
                last->end = e;  // the rest joins the previous run
                break;
            }
            r->start = p;
            r->end = limit;
            r->dir = dir;
            if (r != whole)
            {
                r->prev = last;
                last->next = r;
            }
            if (first == nullptr)
                first = r;
            last = r;
            p = limit;
        }
        line->first = first;
        line->last = last;
    }

    void layoutLine(TextLine* line, bool isLast)
    {
        line->isLast = isLast;
        line->remaining = m_request.width;
        if (!line->continuation)
            cutIntoRuns(line);
        // HarfBuzz delivers glyphs from left to right. flipped marks runs that the walk meets the
        // other way round: right-to-left text walked from its start, or left-to-right text walked
        // from its end. addGlyphs then begins at the side that is kept, so fitted counts from
        // there.
        for (TextScript* r = line->first; r != nullptr; r = r->next)
            r->flipped = (r->dir == 1) != m_leading;
        bool moreFollow = nextLine(line) != nullptr;
        for (TextScript* r = firstRun(line); r != nullptr; r = nextRun(r))
        {
            if (layoutRun(line, r, moreFollow))
            {
                line->overflowed = true;
                break;
            }
        }
        // After a truncation the runs beyond the cut have width 0. They are removed from the far
        // end inwards until one with a width is met; the first run in walking order stays even if
        // it is empty.
        if (isLast && line->overflowed)
        {
            TextScript* first = firstRun(line);
            TextScript* r = m_leading ? line->first : line->last;
            while (r != nullptr && r != first && r->width == 0)
            {
                TextScript* p = prevRun(r);
                removeRun(line, r);
                r = p;
            }
        }
    }

    void removeRun(TextLine* line, TextScript* r)
    {
        if (r->prev != nullptr)
            r->prev->next = r->next;
        else
            line->first = r->next;
        if (r->next != nullptr)
            r->next->prev = r->prev;
        else
            line->last = r->prev;
        if (line->breakRun == r)
            line->breakRun = nullptr;
        deleteObject(r);
    }

    // True on an overflow.
    bool layoutRun(TextLine* line, TextScript* run, bool moreFollow)
    {
        run->curLen = fullLen(run);
        run->hasSymbol = false;
        // More text follows, but layoutLines will delete the lines that hold it. The line's final
        // run therefore gets the truncation symbol even if it would fit. Measure is run first to
        // fill run->fitted, which charFit starts from.
        if (line->isLast && moreFollow && nextRun(run) == nullptr)
        {
            shapeAndCount(line, run, Measure);
            truncate(line, run);
            return false;
        }
        if (shapeAndCount(line, run, Real) >= 0)
            return false;
        if (line->isLast)
            truncate(line, run);
        else
            wrap(line, run);
        // The caller stops walking here: wrap has detached the later runs from this line, and
        // truncate leaves them without width for the cleanup in layoutLine.
        return true;
    }

    void fillBuffer(TextScript* run)
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_TextScript_FillBuffer);
        // The reset also drops direction and replacement, so both are set again per fill. With the
        // direction given, the later guess of segment properties fills in just script and
        // language.
        hb_buffer_reset(m_buffer);
        hb_buffer_set_direction(m_buffer, run->dir == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        if (m_replacement != 0)
            hb_buffer_set_replacement_codepoint(m_buffer, m_replacement);
        // The symbol stands where text is cut: before the kept characters under the leading
        // policy, after them under the trailing one. A probe with m_limit set leaves it out.
        bool symbol = run->hasSymbol && !m_symbol.empty() && m_limit == 0;
        int symbolLength = static_cast<int>(m_symbol.size());
        if (symbol && m_leading)
            hb_buffer_add_utf32(m_buffer, m_symbol.data(), symbolLength, 0, symbolLength);
        uint32_t a = 0, b = 0;
        keptRange(run, a, b);
        if (m_limit != 0 && b - a > m_limit)
        {
            if (m_leading)
                a = b - m_limit;
            else
                b = a + m_limit;
        }
        // Passing the whole text with an offset shows HarfBuzz the neighbouring characters as
        // context. It also makes the cluster values absolute positions in m_chars, which wrap
        // compares with the positions of blanks.
        if (b > a)
            hb_buffer_add_utf32(m_buffer, m_chars.data(), static_cast<int>(m_chars.size()), a, static_cast<int>(b - a));
        if (symbol && !m_leading)
            hb_buffer_add_utf32(m_buffer, m_symbol.data(), symbolLength, 0, symbolLength);
    }

    hb_glyph_extents_t extentsOf(uint32_t glyph)
    {
        // Glyph numbers below 0x10000 use the arrays of the creator's shaping font, so later
        // layouts with that font find the extents ready. Other glyphs, or a layout without a
        // shaping font, go to the map of this object.
        if (m_shaping != nullptr && glyph < 0x10000u)
        {
            GrowArray<hb_glyph_extents_t>& ext = m_shaping->extents;
            GrowArray<uint8_t>& known = m_shaping->known;
            if (glyph < known.size() && known[glyph] != 0)
                return ext[glyph];
            bool room = true;
            while (room && known.size() <= glyph)
            {
                hb_glyph_extents_t zero;
                memset(&zero, 0, sizeof(zero));
                // known and ext grow as a pair. If the second append fails the first is undone, so
                // an index valid in one is valid in the other; the extents are then returned
                // without being stored.
                room = known.tryAppend(0) && ext.tryAppend(zero);
                if (!room && known.size() > ext.size())
                    known.popBack();
            }
            hb_glyph_extents_t x;
            if (!hb_font_get_glyph_extents(m_hbFont, glyph, &x))
                memset(&x, 0, sizeof(x));
            if (room)
            {
                ext[glyph] = x;
                known[glyph] = 1;
            }
            return x;
        }
        bool created = false;
        hb_glyph_extents_t* e = m_ownExtents.findOrInsert(glyph, &created);
        if (e == nullptr)
        {
            hb_glyph_extents_t x;
            if (!hb_font_get_glyph_extents(m_hbFont, glyph, &x))
                memset(&x, 0, sizeof(x));
            return x;
        }
        if (created && !hb_font_get_glyph_extents(m_hbFont, glyph, e))
            memset(e, 0, sizeof(*e));
        return *e;
    }

    static int64_t runWidth(TextScript const* r)
    {
        if (r->glyphs.empty())
            return 0;
        // refX is the x of the leftmost glyph, which a flipped run places last. The left overhang
        // is rounded outwards and the right edge to the nearest pixel: with refX 0, boxLeft -10
        // and boxRight 650 the width is 1 + 10 = 11.
        int64_t refX = r->flipped ? r->glyphs[r->glyphs.size() - 1].x : r->glyphs[0].x;
        return -((r->boxLeft - refX) >> 6) + ((r->boxRight - refX + 32) >> 6);
    }

    void clearGlyphs(TextScript* r)
    {
        r->glyphs.clear();
        r->width = 0;
        r->boxLeft = r->boxRight = r->boxBottom = r->boxTop = 0;
    }

    // Places the shaped glyphs; true when the run exceeds the line.
    bool addGlyphs(TextLine* line, TextScript* run, bool force)
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_TextScript_AddGlyphsReturnExceeding);
        unsigned count = 0;
        hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(m_buffer, &count);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(m_buffer, &count);
        int64_t pen = 0;
        uint32_t placed = 0, fitted = 0;
        bool lone = firstRun(line) == run;
        // One block for the run's glyphs instead of a doubling per power of
        // two; when it cannot be had, the appends below grow as before.
        run->glyphs.tryReserve(run->glyphs.size() + count);
        // Goes through the glyphs in walking order, which for a flipped run means from the last
        // one in the buffer.
        for (unsigned k = 0; k < count; ++k)
        {
            unsigned i = run->flipped ? count - 1 - k : k;
            hb_glyph_extents_t ext = extentsOf(infos[i].codepoint);
            int64_t adv = pos[i].x_advance;
            // A glyph with neither ink nor advance is not placed. collectClusters applies the same
            // test, so its counts can be compared with fitted.
            if (ext.width == 0 && ext.height == 0 && adv == 0)
                continue;
            int64_t left = static_cast<int64_t>(pos[i].x_offset) + ext.x_bearing;
            // The glyph's span covers both its ink and its advance, so an overhang to either side
            // counts as width.
            int64_t minLeft = left < 0 ? left : 0;
            int64_t maxRight = left + ext.width > adv ? left + ext.width : adv;
            // A flipped run grows to the left, so the pen moves before the glyph is placed. If the
            // first glyph reaches 660 to the right and the second advances by 640, the pens are
            // -660 and -1300, and the run's right edge lies at 0.
            if (run->flipped)
                pen -= placed == 0 ? maxRight : adv;
            Glyph g;
            g.index = infos[i].codepoint;
            g.x = pen;
            g.y = -static_cast<int64_t>(pos[i].y_offset);
            int64_t gl = pen + minLeft, gr = pen + maxRight;
            // HarfBuzz measures upwards and gives a negative height, whereas the boxes here grow
            // downwards. A bearing of 600 with a height of -700 gives top -600 and bottom 100.
            int64_t gb = -(static_cast<int64_t>(ext.y_bearing) + ext.height), gt = -static_cast<int64_t>(ext.y_bearing);
            if (placed == 0)
            {
                run->boxLeft = gl;
                run->boxRight = gr;
                run->boxBottom = gb;
                run->boxTop = gt;
            }
            else
            {
                run->boxLeft = gl < run->boxLeft ? gl : run->boxLeft;
                run->boxRight = gr > run->boxRight ? gr : run->boxRight;
                run->boxBottom = gb > run->boxBottom ? gb : run->boxBottom;
                run->boxTop = gt < run->boxTop ? gt : run->boxTop;
            }
            if (!run->glyphs.tryAppend(g))
                break;  // out of memory: the rest is not laid out
            if (!run->flipped)
                pen += adv;
            ++placed;
            if (runWidth(run) <= line->remaining)
                fitted = placed;
        }
        run->fitted = fitted;
        run->width = runWidth(run);
        if (force)
            return false;
        // A single glyph that stands first on its line is accepted at any width. It could not be
        // split further, and refusing it would leave the line without content.
        return line->remaining < run->width && !(placed == 1 && lone);
    }

    // Shapes the run's current text. Real and Force keep the glyphs and
    // take their width from the line; Measure answers the glyphs that
    // fitted (or -1) and Count the glyphs placed, both keeping nothing.
    int shapeAndCount(TextLine* line, TextScript* run, Mode mode)
    {
        KLY_TEXT_PROFILE(KLYPRF_TextEngine_TextScript_ShapeAndCount);
        // A recorded probe describes the shaping just before, so a new one makes it void.
        m_probeRun = nullptr;
        if (mode == Real || mode == Measure)
        {
            // A long run that overflows the line is found by shaping a
            // part of it that already overflows well before its end: the
            // glyphs up to the overflow, and so the glyphs that fitted, are
            // those of the whole run.
            uint32_t a = 0, b = 0;
            keptRange(run, a, b);
            uint32_t size = m_font->getPixelSize();
            // The first guess is the number of characters that fill the line at half the pixel
            // size each, plus 8. With 300 pixels left and size 20 that is 38, followed by 152 and
            // 608 while the run is longer. Force and Count skip this, because they need the whole
            // run.
            uint64_t p = line->remaining <= 0 ? 16 : static_cast<uint64_t>(line->remaining) * 2 / (size < 1 ? 1 : size) + 8;
            while (p < b - a)
            {
                if (prefixOverflows(line, run, static_cast<uint32_t>(p)))
                {
                    m_probeRun = run;
                    m_probeSpan = static_cast<uint32_t>(p);
                    return -1;
                }
                p *= 4;
            }
        }
        clearGlyphs(run);
        fillBuffer(run);
        hb_buffer_guess_segment_properties(m_buffer);
        hb_shape(m_hbFont, m_buffer, nullptr, 0);
        unsigned n = hb_buffer_get_length(m_buffer);
        int result = 0;
        if (n == 0)
        {
            run->fitted = 0;
        }
        else
        {
            // Even when the run exceeds the line, addGlyphs has set run->fitted, and it survives
            // the clearGlyphs below.
            bool exceeding = addGlyphs(line, run, mode == Force || mode == Count);
            if (mode == Count)
            {
                result = static_cast<int>(run->glyphs.size());
                clearGlyphs(run);
            }
            else if (exceeding)
            {
                clearGlyphs(run);
                result = -1;
            }
            else if (mode == Measure)
            {
                clearGlyphs(run);
                result = static_cast<int>(run->fitted);
            }
            else
            {
                result = static_cast<int>(run->glyphs.size());
            }
        }
        if (result >= 0 && (mode == Real || mode == Force))
        {
            // A kept layout alone changes the line. A forced run may be wider than the space left;
            // remaining then drops to 0, or keeps a value that was negative already.
            recordBreak(line, run);
            int64_t w = line->remaining - run->width;
            if (w >= 0)
                line->remaining = w;
            else if (line->remaining > 0)
                line->remaining = 0;
            run->committed = run->width;
        }
        hb_buffer_reset(m_buffer);
        return result;
    }

    bool prefixOverflows(TextLine* line, TextScript* run, uint32_t p)
    {
        m_limit = p;
        clearGlyphs(run);
        fillBuffer(run);
        hb_buffer_guess_segment_properties(m_buffer);
        hb_shape(m_hbFont, m_buffer, nullptr, 0);
        bool over = false;
        // The overflow must be at least four glyphs past the fit, because shaping near the
        // artificial cut can differ from that of the full text. With 26 of 30 glyphs fitted the
        // answer holds; with 27 a longer part is tried, or the whole run shaped.
        if (hb_buffer_get_length(m_buffer) > 0)
            over = addGlyphs(line, run, false) && run->fitted + 4u <= run->glyphs.size();
        // Read before the reset below empties the buffer; wrap uses these clusters without shaping
        // the part again.
        if (over)
            collectClusters(m_probeClusters);
        m_limit = 0;
        hb_buffer_reset(m_buffer);
        clearGlyphs(run);
        return over;
    }

    // The run's blank nearest the line end among its kept characters.
    void recordBreak(TextLine* line, TextScript* run)
    {
        uint32_t a = 0, b = 0;
        // A later run with a blank replaces the record, while a run without one leaves the earlier
        // record in place.
        keptRange(run, a, b);
        if (!m_leading)
        {
            for (uint32_t i = b; i > a; --i)
            {
                if (isBlank(m_chars[i - 1]))
                {
                    line->breakRun = run;
                    line->breakPos = i - 1;
                    return;
                }
            }
        }
        else
        {
            for (uint32_t i = a; i < b; ++i)
            {
                if (isBlank(m_chars[i]))
                {
                    line->breakRun = run;
                    line->breakPos = i;
                    return;
                }
            }
        }
    }

    bool fits(TextLine* line, TextScript* run, uint32_t kept)
    {
        // Overwrites the run's curLen and, through the measuring, its fitted count; charFit's
        // callers set curLen again before they lay the run out.
        run->curLen = lenForKept(run, kept);
        return shapeAndCount(line, run, Measure) >= 0;
    }

    // The number of characters to keep: from the estimate, doubling the
    // step while the answer stays the same, then halving between the last
    // fit and the first miss.
    uint32_t charFit(TextLine* line, TextScript* run, bool wrapping)
    {
        uint32_t r = range(run);
        // A glyph count serves as the first guess for a character count. It is read here because
        // the calls to fits replace run->fitted. The searches take it that a shorter kept part is
        // not wider than a longer one.
        uint32_t n = run->fitted;
        uint32_t k = 0;
        if (n != 0 && r > 0)
        {
            uint32_t m = r - 1 < n ? r - 1 : n;
            uint32_t s = m_leading ? m + 1 : m;
            if (s > r)
                s = r;
            if (fits(line, run, s))
            {
                // With r = 100, a guess of 10 and room for 13 characters, 11 and 13 fit and 17
                // does not; halving then rejects 15 and 14 and leaves k = 13. hi starts at r + 1
                // so that the whole run can be the answer.
                uint64_t lo = s, step = 1, hi = static_cast<uint64_t>(r) + 1;
                while (lo + step <= r)
                {
                    if (!fits(line, run, static_cast<uint32_t>(lo + step)))
                    {
                        hi = lo + step;
                        break;
                    }
                    lo += step;
                    step *= 2;
                }
                if (hi > r + 1ull)
                    hi = r + 1ull;
                while (hi - lo > 1)
                {
                    uint64_t mid = lo + (hi - lo) / 2;
                    if (fits(line, run, static_cast<uint32_t>(mid)))
                        lo = mid;
                    else
                        hi = mid;
                }
                k = static_cast<uint32_t>(lo);
            }
            else
            {
                // The guess was too long, so the search goes down: from 10 with room for 6, it
                // misses at 9 and 7 and fits at 3, then 5 and 6 fit as well. If not even 0
                // characters fit, which can happen with a wide symbol, lo stays -1 and k stays 0.
                int64_t hi = s, lo = -1, step = 1;
                while (hi > 0)
                {
                    int64_t c = hi - step < 0 ? 0 : hi - step;
                    if (fits(line, run, static_cast<uint32_t>(c)))
                    {
                        lo = c;
                        break;
                    }
                    hi = c;
                    step *= 2;
                }
                if (lo >= 0)
                {
                    while (hi - lo > 1)
                    {
                        int64_t mid = lo + (hi - lo) / 2;
                        if (fits(line, run, static_cast<uint32_t>(mid)))
                            lo = mid;
                        else
                            hi = mid;
                    }
                    k = static_cast<uint32_t>(lo);
                }
            }
        }
        // A wrapped line must take at least one character of its first run, otherwise the same
        // text would move on from line to line. A later run may keep none.
        if (wrapping && firstRun(line) == run && k < 1 && r >= 1)
            k = 1;
        return k;
    }

    TextLine* newLineAfter(TextLine* line)
    {
        TextLine* added = makeObject<TextLine>();
        if (added == nullptr)
            return nullptr;
        added->continuation = true;
        insertLineAfterWalk(line, added);
        return added;
    }

    // Moves the runs after `run` in walking order (and `rest`, placed
    // first in walking order) onto a new line.
    void moveToNewLine(TextLine* line, TextScript* run, TextScript* rest)
    {
        TextLine* added = newLineAfter(line);
        if (added == nullptr)
        {
            // Out of memory: the rest is not laid out.
            deleteObject(rest);
            cutAfter(line, run, nullptr);
            return;
        }
        // The new line receives the moved runs first, so that rest can then be put ahead of them.
        cutAfter(line, run, added);
        if (rest != nullptr)
        {
            // rest comes first in walking order on the new line.
            if (!m_leading)
            {
                rest->next = added->first;
                if (added->first != nullptr)
                    added->first->prev = rest;
                else
                    added->last = rest;
                added->first = rest;
            }
            else
            {
                rest->prev = added->last;
                if (added->last != nullptr)
                    added->last->next = rest;
                else
                    added->first = rest;
                added->last = rest;
            }
        }
        if (added->first == nullptr)
        {
            // Nothing was left to move, for example when the break took a blank at the very end.
            // The new line still gets a run, an empty one at the cut position.
            uint32_t at = m_leading ? run->start : run->end;
            TextScript* empty = makeObject<TextScript>(at, at, uint8_t(0));
            if (empty != nullptr)
                added->first = added->last = empty;
        }
    }

    // Detaches the runs after `run` in walking order from the line; they
    // go to `to` (or are deleted) and give their widths back.
    void cutAfter(TextLine* line, TextScript* run, TextLine* to)
    {
        TextScript* head;
        TextScript* tail;
        if (!m_leading)
        {
            head = run->next;
            tail = line->last;
            run->next = nullptr;
            line->last = run;
        }
        else
        {
            head = line->first;
            tail = run->prev;
            run->prev = nullptr;
            line->first = run;
            // No run precedes this one in text order, so there is nothing to detach.
            if (tail == nullptr)
                head = nullptr;
        }
        if (head == nullptr)
            return;
        head->prev = nullptr;
        tail->next = nullptr;
        for (TextScript* r = head; r != nullptr; r = r->next)
        {
            // Detached runs may have been laid out already when the break lies in an earlier run.
            // Their width goes back to this line and their glyphs are dropped, because the new
            // line lays them out afresh.
            line->remaining += r->committed;
            r->committed = 0;
            clearGlyphs(r);
            if (line->breakRun == r)
                line->breakRun = nullptr;
        }
        if (to == nullptr)
        {
            for (TextScript* r = head; r != nullptr;)
            {
                TextScript* n = r->next;
                deleteObject(r);
                r = n;
            }
            return;
        }
        to->first = head;
        to->last = tail;
    }

    // Splits run after k kept characters (plus the blank when atBlank),
    // sends the rest to a new line and lays the kept part out.
    void splitAndRelayout(TextLine* line, TextScript* run, uint32_t k, bool atBlank)
    {
        for (;;)
        {
            // The blank at a break belongs to neither part. For a run [0, 20) with k = 7 at a
            // blank, the trailing policy leaves [0, 7) and the rest [8, 20); the leading policy
            // keeps [13, 20) and the rest is [0, 12).
            uint32_t r = range(run);
            uint32_t skip = atBlank ? 1 : 0;
            if (k + skip > r)
                k = r - skip;
            TextScript* rest = nullptr;
            if (!m_leading)
            {
                uint32_t rs = run->start + k + skip;
                if (rs < run->end)
                    rest = makeObject<TextScript>(rs, run->end, run->dir);
                run->end = run->start + k;
            }
            else
            {
                uint32_t re = run->end - k - skip;
                if (re > run->start)
                    rest = makeObject<TextScript>(run->start, re, run->dir);
                run->start = run->end - k;
            }
            if (rest != nullptr)
                rest->flipped = run->flipped;
            moveToNewLine(line, run, rest);
            run->curLen = fullLen(run);
            if (shapeAndCount(line, run, Real) >= 0)
                return;
            // Glyph counts only estimate widths: the kept part may still be
            // too wide. Split it again, or keep it when it cannot shrink.
            uint32_t nr = range(run);
            // The loop ends because a further round needs nk < nr, so the run shrinks each time. A
            // part that cannot shrink is laid out with Force although it is too wide. What a later
            // round cuts off goes to a line of its own, directly behind this one.
            uint32_t nk = charFit(line, run, true);
            if (nr <= 1 || nk >= nr)
            {
                run->curLen = fullLen(run);
                shapeAndCount(line, run, Force);
                return;
            }
            k = nk;
            atBlank = false;
        }
    }

    // The clusters (first characters) of the glyphs that the run's text
    // gives, shaped once over at most limit characters (0: all).
    void clustersOf(TextLine* line, TextScript* run, uint32_t limit, GrowArray<uint32_t>& clusters)
    {
        clusters.clear();
        m_limit = limit;
        clearGlyphs(run);
        fillBuffer(run);
        hb_buffer_guess_segment_properties(m_buffer);
        hb_shape(m_hbFont, m_buffer, nullptr, 0);
        collectClusters(clusters);
        m_limit = 0;
        hb_buffer_reset(m_buffer);
        (void)line;
    }

    void collectClusters(GrowArray<uint32_t>& clusters)
    {
        clusters.clear();
        unsigned count = 0;
        hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(m_buffer, &count);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(m_buffer, &count);
        for (unsigned i = 0; i < count; ++i)
        {
            hb_glyph_extents_t ext = extentsOf(infos[i].codepoint);
            if (ext.width == 0 && ext.height == 0 && pos[i].x_advance == 0)
                continue;  // not placed, as in addGlyphs
            if (!clusters.tryAppend(infos[i].cluster))
                break;
        }
    }

    void wrap(TextLine* line, TextScript* run)
    {
        uint32_t r = range(run);
        // Saved because the Count shapings below overwrite run->fitted; it is put back before
        // charFit needs it.
        uint32_t fitted = run->fitted;
        int64_t chosen = -1, firstTried = -1;
        bool firstTooMany = false;
        // The glyph count of the text before (trailing) or after (leading)
        // each blank is read from the clusters of one shaping of the part
        // of the run the blanks can lie in; blanks beyond it are shaped
        // on their own.
        uint32_t span = r;
        GrowArray<uint32_t>& clusters = m_probeClusters;
        if (m_probeRun == run && m_probeSpan < r)
        {
            span = m_probeSpan;  // the overflowing part shaped just before
        }
        else
        {
            // Half as many characters again as glyphs fitted, plus 16: 20 fitted glyphs give a
            // part of 46 characters, or the whole run if that is shorter.
            uint64_t span64 = static_cast<uint64_t>(fitted) * 3 / 2 + 16;
            span = span64 >= r ? r : static_cast<uint32_t>(span64);
            run->curLen = fullLen(run);
            clustersOf(line, run, span, clusters);
        }
        m_probeRun = nullptr;
        // Looks for the farthest blank whose kept side has no more glyphs than fitted. With one
        // glyph per character, "hello world foo" and fitted = 8, the blank at 5 has 5 glyphs
        // before it and is chosen; the one at 11 has 11 and ends the search. The line keeps
        // "hello" and the rest starts at 6.
        for (uint32_t step = 0; step < r; ++step)
        {
            uint32_t p = m_leading ? r - 1 - step : step;
            if (!isBlank(m_chars[run->start + p]))
                continue;
            uint32_t kept = m_leading ? r - (p + 1) : p;
            int c = 0;
            bool covered = m_leading ? (r - p <= span) : (p < span);
            if (covered && (span == r || p + 1 < span || m_leading))
            {
                uint32_t blank = run->start + p;
                for (uint32_t cl : clusters)
                    c += m_leading ? (cl > blank ? 1 : 0) : (cl < blank ? 1 : 0);
            }
            else
            {
                run->curLen = lenForKept(run, kept);
                c = shapeAndCount(line, run, Count);
            }
            if (c > static_cast<int>(fitted))
            {
                if (firstTried < 0)
                {
                    firstTried = p;
                    firstTooMany = true;
                }
                break;
            }
            if (firstTried < 0)
                firstTried = p;
            chosen = p;
        }
        // Even the first blank has too many glyphs before it, but just one character is kept,
        // which happens when a character yields several glyphs. A shorter first run is not
        // possible, so the blank is taken all the same.
        if (chosen < 0 && firstTooMany && firstRun(line) == run)
        {
            uint32_t p = static_cast<uint32_t>(firstTried);
            uint32_t kept = m_leading ? r - (p + 1) : p;
            if (kept == 1)
                chosen = p;
        }
        if (chosen >= 0)
        {
            uint32_t p = static_cast<uint32_t>(chosen);
            line->breakRun = run;
            line->breakPos = run->start + p;
            splitAndRelayout(line, run, m_leading ? r - (p + 1) : p, true);
            return;
        }
        // No blank in this run helps, so the line is broken in an earlier run that recorded one.
        // If there is none either, the run is cut between characters below.
        if (line->breakRun != nullptr && line->breakRun != run)
        {
            breakLineAtRecorded(line);
            return;
        }
        run->fitted = fitted;
        uint32_t k = charFit(line, run, true);
        splitAndRelayout(line, run, k, false);
    }

    void breakLineAtRecorded(TextLine* line)
    {
        TextScript* b = line->breakRun;
        uint32_t pos = line->breakPos;
        line->breakRun = nullptr;
        // The earlier run was laid out in full; its width is returned before it is split and laid
        // out again. For a run [10, 20) and a blank at 14, k is 4 under the trailing policy and 5
        // under the leading one.
        line->remaining += b->committed;
        b->committed = 0;
        clearGlyphs(b);
        uint32_t k = m_leading ? b->end - (pos + 1) : pos - b->start;
        splitAndRelayout(line, b, k, true);
    }

    void truncate(TextLine* line, TextScript* run)
    {
        // Tries to place the symbol in the overflowing run, then in the runs before it in walking
        // order. If it does not fit even alone in the first run, the loop ends with no glyphs left
        // in the runs it tried.
        while (run != nullptr)
        {
            run->hasSymbol = !m_symbol.empty();
            uint32_t k = charFit(line, run, false);
            run->curLen = lenForKept(run, k);
            int measured = shapeAndCount(line, run, Measure);
            // A run that would show the symbol without any of its own characters is passed over,
            // so that the symbol follows the text of the run before it. The first run has none
            // before it and may show the symbol alone.
            if (measured >= 0 && (k >= 1 || firstRun(line) == run))
            {
                if (!m_leading)
                    run->end = run->start + k;
                else
                    run->start = run->end - k;
                // The cut characters are now outside the run, so it counts as uncut again;
                // hasSymbol stays set and the symbol is shaped along with the kept text.
                run->curLen = fullLen(run);
                if (shapeAndCount(line, run, Real) < 0)
                {
                    run->curLen = fullLen(run);
                    shapeAndCount(line, run, Force);
                }
                return;
            }
            line->remaining += run->committed;
            run->committed = 0;
            clearGlyphs(run);
            run->hasSymbol = false;
            TextScript* p = prevRun(run);
            if (p != nullptr)
            {
                // The earlier run is about to be shaped again together with the symbol, so its own
                // width has to be free for that.
                line->remaining += p->committed;
                p->committed = 0;
                clearGlyphs(p);
            }
            run = p;
        }
    }

    // ---- emission
    void emit()
    {
        TextGlyphsImpl* out = m_result;
        int64_t lines = 0;
        size_t glyphs = 0;
        for (TextLine* l = m_first; l != nullptr; l = l->next)
        {
            ++lines;
            for (TextScript* r = l->first; r != nullptr; r = r->next)
                glyphs += r->glyphs.size();
        }
        // The result's arrays in one block each; when they cannot be had,
        // the appends below grow as before.
        out->m_indices.tryReserve(glyphs);
        out->m_positions.tryReserve(glyphs);
        out->m_lineCounts.tryReserve(static_cast<size_t>(lines));
        int64_t lh = m_metrics.lineHeight;
        // lineHeight includes the gap, which is not counted after the last line. With a height of
        // 24, a gap of 4 and 3 lines the block is 68; in a box of 100 it starts at 16 when centred
        // and at 32 when aligned to the bottom. top turns negative for a block taller than the
        // box.
        int64_t blockHeight = lines * lh - m_metrics.lineGap;
        int64_t top = 0;
        if (m_request.verticalAlignment == 1)
            top = (static_cast<int64_t>(m_request.height) - blockHeight) / 2;
        else if (m_request.verticalAlignment == 2)
            top = static_cast<int64_t>(m_request.height) - blockHeight;
        out->m_blockTop = clamp32(top);
        out->m_blockBottom = clamp32(top + blockHeight);
        out->m_lineCount = static_cast<uint32_t>(lines);
        GrowArray<TextScript*> order;
        GrowArray<int32_t> map;
        int64_t index = 0;
        for (TextLine* l = m_first; l != nullptr; l = l->next, ++index)
        {
            int64_t baseline = top + m_metrics.ascent + index * lh;
            order.clear();
            for (TextScript* r = l->first; r != nullptr; r = r->next)
                if (!order.tryAppend(r))
                    break;
            visualOrder(l, order, map);
            int64_t x = 0;
            // Whatever width the runs left over is split or put entirely to the left; other
            // alignment values start at 0.
            if (m_request.horizontalAlignment == 1)
                x = l->remaining / 2;
            else if (m_request.horizontalAlignment == 2)
                x = l->remaining;
            if (!out->m_lineCounts.tryAppend(0u))
                break;
            // Refers into the array, so it holds until the next line appends its own count.
            uint32_t& lineCount = out->m_lineCounts.back();
            for (size_t i = 0; i < order.size(); ++i)
            {
                TextScript* r = order[i];
                r->x = x;
                x += r->width;
                size_t n = r->glyphs.size();
                if (n == 0)
                    continue;
                int64_t refX = r->flipped ? r->glyphs[r->glyphs.size() - 1].x : r->glyphs[0].x;
                // The same floor as in runWidth: a left overhang of 10/64 pixel gives shift -1, so
                // the first glyph starts one pixel into the run and its ink stays inside. Flipped
                // runs are read backwards, which yields glyphs from left to right in both cases.
                int64_t shift = (r->boxLeft - refX) >> 6;
                for (size_t j = 0; j < n; ++j)
                {
                    Glyph const& g = r->glyphs[r->flipped ? n - 1 - j : j];
                    KlyGlyphPosition p;
                    p.x = clamp32(r->x + ((g.x - refX) >> 6) - shift);
                    p.y = clamp32(baseline + (g.y >> 6));
                    if (!out->m_indices.tryAppend(g.index))
                        break;
                    if (!out->m_positions.tryAppend(p))
                    {
                        // Indices and positions are parallel arrays; taking the index back keeps
                        // them equally long when memory runs out.
                        out->m_indices.popBack();
                        break;
                    }
                    ++lineCount;
                }
                int32_t bl = clamp32(r->x), br = clamp32(r->x + r->width);
                // Rounded outwards, the bottom up and the top down, so the pixel box encloses the
                // fractional one.
                int32_t bb = clamp32(baseline + ceilDiv64(r->boxBottom)), bt = clamp32(baseline + floorDiv64(r->boxTop));
                if (!out->m_hasBox)
                {
                    out->m_box.left = bl;
                    out->m_box.right = br;
                    out->m_box.bottom = bb;
                    out->m_box.top = bt;
                    out->m_hasBox = true;
                }
                else
                {
                    out->m_box.left = bl < out->m_box.left ? bl : out->m_box.left;
                    out->m_box.right = br > out->m_box.right ? br : out->m_box.right;
                    out->m_box.bottom = bb > out->m_box.bottom ? bb : out->m_box.bottom;
                    out->m_box.top = bt < out->m_box.top ? bt : out->m_box.top;
                }
            }
        }
        // A text without glyphs reports no lines and a zero box, even though lines were laid out.
        if (out->m_indices.empty())
        {
            out->m_lineCount = 0;
            out->m_lineCounts.clear();
            out->m_positions.clear();
            out->m_box.left = out->m_box.right = out->m_box.bottom = out->m_box.top = 0;
            out->m_hasBox = false;
        }
    }

    // Plain division rounds towards zero, so negative values are handled apart: -65 gives -2 here
    // and -1 in ceilDiv64.
    static int64_t floorDiv64(int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }
    static int64_t ceilDiv64(int64_t v) { return v >= 0 ? (v + 63) / 64 : -((-v) / 64); }

    void visualOrder(TextLine* l, GrowArray<TextScript*>& order, GrowArray<int32_t>& map)
    {
        if (order.size() < 2 || l->first == nullptr)
            return;
        uint32_t s = l->first->start, e = l->last->end;
        uint32_t base = 0;
        // The order is worked out for this line by itself, since wrapping changes which runs stand
        // side by side.
        if (!m_bidi.lineMap(s, e, map, base))
            return;
        for (size_t i = 0; i < order.size(); ++i)
        {
            TextScript* r = order[i];
            r->visual = -1;
            for (uint32_t c = r->start; c < r->end; ++c)
            {
                // The first character that has a visual position stands for its run; -1 entries
                // are skipped. A run without such a character keeps -1 and sorts to the front.
                uint32_t u = m_bidi.u16Of(c) - base;
                if (u < map.size() && map[u] != -1)
                {
                    r->visual = map[u];
                    break;
                }
            }
        }
        // Stable insertion sort by visual index.
        for (size_t i = 1; i < order.size(); ++i)
        {
            TextScript* r = order[i];
            size_t j = i;
            while (j > 0 && order[j - 1]->visual > r->visual)
            {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = r;
        }
    }

    // Held by reference, so the request has to outlive this object; layoutText ensures it by
    // keeping the object on its stack.
    KlyTextMeasureRequest const& m_request;
    KlyFreeTypeFontImpl* m_font;
    uint32_t m_replacement;
    bool m_leading;
    GrowArray<uint32_t> m_chars;
    GrowArray<uint32_t> m_symbol;
    TextLine* m_first;
    TextLine* m_last;
    TextGlyphsImpl* m_result;
    hb_font_t* m_hbFont;
    hb_font_funcs_t* m_funcs;
    hb_buffer_t* m_buffer;
    LineMetrics m_metrics;
    BidiParagraph m_bidi;
    // Extents of glyphs that the shared arrays do not take, kept for this layout alone.
    KlyMap<uint32_t, hb_glyph_extents_t> m_ownExtents;
    KlyShapingFont* m_shaping;
    // While set, runs are shaped over at most this many characters.
    uint32_t m_limit;
    // The run whose overflow the last shaping found from a part of it, the
    // length of that part and the clusters of its placed glyphs.
    TextScript* m_probeRun;
    uint32_t m_probeSpan;
    GrowArray<uint32_t> m_probeClusters;
};

} // namespace

KlyTextGlyphs* layoutText(String const& resolved, KlyTextMeasureRequest const& request, KlyFreeTypeFontImpl* font,
                          uint32_t replacement, KlyTextEngineLock* lock)
{
    // The caller gets the result with one reference, to be given back through release, or null
    // when the result object could not be allocated. Everything else made for the layout is freed
    // on return.
    MultiLineText text(resolved, request, font, replacement, lock);
    return text.process();
}

#endif

} // namespace klytext

#ifndef KLY_DATAPOOL_ACCESS_H
#define KLY_DATAPOOL_ACCESS_H

#include <stddef.h>
#include <stdint.h>

#include "KlyDatapoolStatus.h"
#include "memory/KlyMemoryManager.h"
#include "util/KlyFunctor.h"

namespace kly {
namespace container {
class String;
}
}
class KlyCoreContext;

// Callbacks of the access interface.
// Wakes a reader context when changes for it were committed.
typedef KlyFunctor0<void> KlyDpWakeCallback;
// Datapool-wide wake-up of a reader context without a wake callback (context id).
typedef KlyFunctor1<void, unsigned> KlyDpNotifyCallback;
// Changed items handed over by fetch (item indexes or ids, count).
typedef KlyFunctor2<void, uint32_t const*, unsigned> KlyDpFetchCallback;
// Datapool-wide change report (context id, item indexes, count).
typedef KlyFunctor3<void, unsigned, uint32_t const*, unsigned> KlyDpReportCallback;
// One item of an enumeration (context word, item index).
typedef KlyFunctor2<void, unsigned, unsigned> KlyDpEnumerateCallback;
// One window of a windowed list (window number, start, count).
typedef KlyFunctor3<void, unsigned, unsigned, unsigned> KlyDpWindowCallback;
// Stream source: (end-of-stream flag out, destination, byte count) -> bytes delivered.
typedef KlyFunctor3<unsigned, bool&, void*, unsigned> KlyDpStreamReader;
// Stream sink: (last-piece flag, source, byte count) -> bytes taken.
typedef KlyFunctor3<unsigned, bool, void const*, unsigned> KlyDpStreamWriter;

// The datapool of one model as scripts, property containers, the IPC
// service, the monitor and the IPC client library see it.
//
// Every operation takes a context word first: its low byte is the id of a
// communication context, bit 8 (KlyDpIndexForm, 0x100) says the item
// argument is an item index rather than the context's external item id,
// bit 9 (KlyDpSilent, 0x200) makes reads silent; 0xFFFF names no context.
// Every operation answers a KlyDatapoolStatus.
//
// Objects are values of the element type: a 1-, 2-, 4- or 8-byte number, a
// kly::container::String, a chunk data object, a resource handle, or two
// 32-bit words for element references. Type ids, items, indexes, counts,
// lengths, sizes and window starts are unsigned 32-bit values. The order of
// the operations is fixed: other deliverables call them through this table.
class KlyDatapoolAccess
{
public:
    virtual ~KlyDatapoolAccess() {}

    // Access objects live in the memory manager's blocks, so an object
    // deleted through this interface in any deliverable goes back to it.
    static void* operator new(size_t size) noexcept
    {
        return KlyMemoryManager::allocMem(static_cast<unsigned>(size));
    }
    static void operator delete(void* block) { KlyMemoryManager::freeMem(block); }

    // 16 bytes of declaration identity; 1, or 0 without declaration.
    virtual unsigned getDeclarationId(uint8_t* identity16) = 0;
    // OK when the text is the context's fingerprint as 32 lower-case hex digits.
    virtual KlyDatapoolStatus checkFingerprint(unsigned contextWord, char const* text) = 0;
    // The core runtime whose interpreter runs the scripts of items used
    // through this context.
    virtual KlyDatapoolStatus setScriptContext(unsigned contextWord, KlyCoreContext* context) = 0;
    virtual KlyDatapoolStatus setNotifyCallback(unsigned contextWord, KlyDpWakeCallback const& callback) = 0;
    // The processing cycle: update at the start of a step, fetch at the start
    // of each round, commit after the rounds.
    virtual KlyDatapoolStatus update(unsigned contextWord) = 0;
    virtual KlyDatapoolStatus commit(unsigned contextWord) = 0;
    virtual KlyDatapoolStatus fetch(unsigned contextWord, KlyDpFetchCallback const& callback) = 0;
    virtual KlyDatapoolStatus trigger(unsigned contextWord) = 0;
    virtual KlyDatapoolStatus setGlobalCallbacks(KlyDpNotifyCallback const& notify,
                                                 KlyDpReportCallback const& report) = 0;
    // Every item index whose class reads (asReader) or writes (asWriter) in
    // the context; the callback gets the context id with 0x100 set.
    virtual KlyDatapoolStatus enumerateItems(unsigned contextWord, bool asReader, bool asWriter,
                                             KlyDpEnumerateCallback const& callback) = 0;
    // With valueType clear, reference items answer KLY_TYPE_DP_ID,
    // KLY_TYPE_DP_LIST_ELEMENT_CONST or KLY_TYPE_DP_LIST_ELEMENT_ITEM.
    virtual KlyDatapoolStatus getType(unsigned contextWord, uint32_t item, unsigned& typeId,
                                      bool valueType) = 0;
    virtual KlyDatapoolStatus observe(unsigned contextWord, uint32_t item) = 0;
    virtual KlyDatapoolStatus resolveItem(unsigned contextWord, uint32_t itemId, uint32_t& itemIndex) = 0;
    virtual KlyDatapoolStatus getNames(unsigned contextWord, uint32_t item,
                                       kly::container::String& contextName,
                                       kly::container::String& itemName) = 0;
    virtual KlyDatapoolStatus execute(unsigned contextWord, uint32_t item, unsigned typeId) = 0;
    virtual KlyDatapoolStatus readValue(unsigned contextWord, uint32_t item, unsigned typeId, void* buffer,
                                        unsigned size) = 0;
    virtual KlyDatapoolStatus writeValue(unsigned contextWord, uint32_t item, unsigned typeId,
                                         void const* buffer, unsigned size) = 0;
    virtual KlyDatapoolStatus getValueSize(unsigned contextWord, uint32_t item, unsigned typeId,
                                           unsigned& size) = 0;
    virtual KlyDatapoolStatus readObject(unsigned contextWord, uint32_t item, unsigned typeId, void* object) = 0;
    virtual KlyDatapoolStatus writeObject(unsigned contextWord, uint32_t item, unsigned typeId,
                                          void const* object) = 0;
    virtual KlyDatapoolStatus readToStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                           KlyDpStreamWriter const& writer) = 0;
    virtual KlyDatapoolStatus writeFromStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                              KlyDpStreamReader const& reader) = 0;
    virtual KlyDatapoolStatus removeListElement(unsigned contextWord, uint32_t item, unsigned index,
                                                unsigned count) = 0;
    virtual KlyDatapoolStatus clearList(unsigned contextWord, uint32_t item) = 0;
    virtual KlyDatapoolStatus getListLength(unsigned contextWord, uint32_t item, unsigned& length) = 0;
    // Windowed lists only.
    virtual KlyDatapoolStatus setListLength(unsigned contextWord, uint32_t item, unsigned length) = 0;
    virtual KlyDatapoolStatus setListWindow(unsigned contextWord, uint32_t item, uint8_t window,
                                            unsigned start, unsigned count) = 0;
    virtual KlyDatapoolStatus getListWindow(unsigned contextWord, uint32_t item, uint8_t window,
                                            unsigned& start, unsigned& count) = 0;
    virtual KlyDatapoolStatus enumerateListWindows(unsigned contextWord, uint32_t item,
                                                   KlyDpWindowCallback const& callback) = 0;
    // Element operations; the index 0xFFFFFFFF addresses the whole item.
    virtual KlyDatapoolStatus executeListElement(unsigned contextWord, uint32_t item, unsigned index,
                                                 unsigned typeId) = 0;
    virtual KlyDatapoolStatus readListElementValue(unsigned contextWord, uint32_t item, unsigned index,
                                                   unsigned typeId, void* buffer, unsigned size) = 0;
    virtual KlyDatapoolStatus writeListElementValue(unsigned contextWord, uint32_t item, unsigned index,
                                                    unsigned typeId, void const* buffer, unsigned size) = 0;
    virtual KlyDatapoolStatus insertListElementValue(unsigned contextWord, uint32_t item, unsigned index,
                                                     unsigned typeId, void const* buffer, unsigned size) = 0;
    virtual KlyDatapoolStatus appendListElementValue(unsigned contextWord, uint32_t item, unsigned typeId,
                                                     void const* buffer, unsigned size) = 0;
    virtual KlyDatapoolStatus getListElementSize(unsigned contextWord, uint32_t item, unsigned index,
                                                 unsigned typeId, unsigned& size) = 0;
    virtual KlyDatapoolStatus readListElementObject(unsigned contextWord, uint32_t item, unsigned index,
                                                    unsigned typeId, void* object) = 0;
    virtual KlyDatapoolStatus writeListElementObject(unsigned contextWord, uint32_t item, unsigned index,
                                                     unsigned typeId, void const* object) = 0;
    virtual KlyDatapoolStatus insertListElementObject(unsigned contextWord, uint32_t item, unsigned index,
                                                      unsigned typeId, void const* object) = 0;
    virtual KlyDatapoolStatus appendListElementObject(unsigned contextWord, uint32_t item, unsigned typeId,
                                                      void const* object) = 0;
    virtual KlyDatapoolStatus readListElementToStream(unsigned contextWord, uint32_t item, unsigned index,
                                                      unsigned typeId, KlyDpStreamWriter const& writer) = 0;
    virtual KlyDatapoolStatus writeListElementFromStream(unsigned contextWord, uint32_t item, unsigned index,
                                                         unsigned typeId, KlyDpStreamReader const& reader) = 0;
    virtual KlyDatapoolStatus insertListElementFromStream(unsigned contextWord, uint32_t item, unsigned index,
                                                          unsigned typeId, KlyDpStreamReader const& reader) = 0;
    virtual KlyDatapoolStatus appendListElementFromStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                                          KlyDpStreamReader const& reader) = 0;
    // Copies the source's value to the target, both seen through one context.
    virtual KlyDatapoolStatus assign(unsigned contextWord, uint32_t target, uint32_t source) = 0;
    // The context id of the item class's reader or writer (resolution only).
    virtual KlyDatapoolStatus getReaderContext(unsigned contextWord, uint32_t item, uint16_t& contextId) = 0;
    virtual KlyDatapoolStatus getWriterContext(unsigned contextWord, uint32_t item, uint16_t& contextId) = 0;
    // The 16 bytes of the context's fingerprint in the declaration.
    virtual KlyDatapoolStatus getFingerprint(unsigned contextWord, uint8_t* fingerprint16) = 0;
};

#endif

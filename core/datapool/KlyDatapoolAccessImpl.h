/*
 * Declares the concrete datapool access object that callers reach through the KlyDatapoolAccess
 * interface. The datapool object first hands it a declaration, then the values of a context, and
 * finally has both released; these loading calls are not overrides, so they need the concrete
 * type. In between, the overrides act on a context word and, for item operations, an item number.
 * Apart from getDeclarationId they answer with a KlyDatapoolStatus, while data travels through
 * reference parameters, caller buffers or callbacks, so the status has to be looked at before an
 * output is used.
 */
#ifndef KLY_DATAPOOL_ACCESS_IMPL_H
#define KLY_DATAPOOL_ACCESS_IMPL_H

#include "DpCore.h"
#include "KlyDatapoolAccess.h"

// The datapool access object of one model: owns the model's DpCore and
// forwards every operation to it, adding the item reference, the choice of
// the reference-following mode, the lock bracket, the stream forms, the
// name fallback and the error reports.
class KlyDatapoolAccessImpl : public KlyDatapoolAccess
{
public:
    KlyDatapoolAccessImpl();
    ~KlyDatapoolAccessImpl() override;
    // The object holds its DpCore by value and core() hands out references to it, so a copy would
    // split one model's state in two.
    KlyDatapoolAccessImpl(KlyDatapoolAccessImpl const&) = delete;
    KlyDatapoolAccessImpl& operator=(KlyDatapoolAccessImpl const&) = delete;

    // Loading, used by the datapool object. The type manager stays in use by
    // the stream forms.
    KlyDatapoolStatus loadDeclaration(uint8_t const* image, uint32_t size, KlyTypeManager* typeManager,
                                      KlyDebugDatabase* debugDatabase);
    // Runs after loadDeclaration, since the values belong to the declared contexts and items. The
    // usage callback lets the file table count, under fileIndex, the loaded values that still
    // refer to a file's bytes, so image must stay mapped while that count is above 0.
    KlyDatapoolStatus loadValues(unsigned contextId, uint8_t const* image, uint32_t size, unsigned fileIndex,
                                 DpCore::FileUsageCallback const& usage, unsigned group, bool loadAll);
    // Releases the values and the declaration tables.
    void unloadDeclaration();
    // The declaration model (context table, item count) for the datapool object.
    DpCore& core() { return m_core; }
    // Calls made through either core() skip what this class adds, such as the lock bracket and the
    // reference-following mode. The const overload lets a const access object be inspected but not
    // changed.
    DpCore const& core() const { return m_core; }

    unsigned getDeclarationId(uint8_t* identity16) override;
    // Takes the fingerprint as text, whereas getFingerprint delivers raw bytes, so the output of
    // one cannot be passed to the other without conversion. A mismatch has its own status,
    // WrongChecksum.
    KlyDatapoolStatus checkFingerprint(unsigned contextWord, char const* text) override;
    KlyDatapoolStatus setScriptContext(unsigned contextWord, KlyCoreContext* context) override;
    KlyDatapoolStatus setNotifyCallback(unsigned contextWord, KlyDpWakeCallback const& callback) override;
    KlyDatapoolStatus update(unsigned contextWord) override;
    KlyDatapoolStatus commit(unsigned contextWord) override;
    KlyDatapoolStatus fetch(unsigned contextWord, KlyDpFetchCallback const& callback) override;
    KlyDatapoolStatus trigger(unsigned contextWord) override;
    KlyDatapoolStatus setGlobalCallbacks(KlyDpNotifyCallback const& notify,
                                         KlyDpReportCallback const& report) override;
    KlyDatapoolStatus enumerateItems(unsigned contextWord, bool asReader, bool asWriter,
                                     KlyDpEnumerateCallback const& callback) override;
    KlyDatapoolStatus getType(unsigned contextWord, uint32_t item, unsigned& typeId, bool valueType) override;
    KlyDatapoolStatus observe(unsigned contextWord, uint32_t item) override;
    KlyDatapoolStatus resolveItem(unsigned contextWord, uint32_t itemId, uint32_t& itemIndex) override;
    KlyDatapoolStatus getNames(unsigned contextWord, uint32_t item, kly::container::String& contextName,
                               kly::container::String& itemName) override;
    KlyDatapoolStatus execute(unsigned contextWord, uint32_t item, unsigned typeId) override;
    // The size bounds the untyped buffer; a missing or short one has the status InvalidBuffer, and
    // getValueSize tells beforehand how much room to provide.
    KlyDatapoolStatus readValue(unsigned contextWord, uint32_t item, unsigned typeId, void* buffer,
                                unsigned size) override;
    KlyDatapoolStatus writeValue(unsigned contextWord, uint32_t item, unsigned typeId, void const* buffer,
                                 unsigned size) override;
    KlyDatapoolStatus getValueSize(unsigned contextWord, uint32_t item, unsigned typeId,
                                   unsigned& size) override;
    // No size is passed here, so typeId is the only description of what object points to, and it
    // must name the object's real type.
    KlyDatapoolStatus readObject(unsigned contextWord, uint32_t item, unsigned typeId, void* object) override;
    KlyDatapoolStatus writeObject(unsigned contextWord, uint32_t item, unsigned typeId,
                                  void const* object) override;
    // Directions are named from the datapool's side: reading an item feeds the caller's stream
    // writer, and writing an item draws on the stream reader.
    KlyDatapoolStatus readToStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                   KlyDpStreamWriter const& writer) override;
    KlyDatapoolStatus writeFromStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                      KlyDpStreamReader const& reader) override;
    KlyDatapoolStatus removeListElement(unsigned contextWord, uint32_t item, unsigned index,
                                        unsigned count) override;
    KlyDatapoolStatus clearList(unsigned contextWord, uint32_t item) override;
    KlyDatapoolStatus getListLength(unsigned contextWord, uint32_t item, unsigned& length) override;
    KlyDatapoolStatus setListLength(unsigned contextWord, uint32_t item, unsigned length) override;
    // The window number is a uint8_t, so it runs from 0 to 255 and an argument of 256 would
    // silently arrive as 0. An element outside every window of a windowed list has the status
    // CacheMiss.
    KlyDatapoolStatus setListWindow(unsigned contextWord, uint32_t item, uint8_t window, unsigned start,
                                    unsigned count) override;
    KlyDatapoolStatus getListWindow(unsigned contextWord, uint32_t item, uint8_t window, unsigned& start,
                                    unsigned& count) override;
    KlyDatapoolStatus enumerateListWindows(unsigned contextWord, uint32_t item,
                                           KlyDpWindowCallback const& callback) override;
    KlyDatapoolStatus executeListElement(unsigned contextWord, uint32_t item, unsigned index,
                                         unsigned typeId) override;
    KlyDatapoolStatus readListElementValue(unsigned contextWord, uint32_t item, unsigned index,
                                           unsigned typeId, void* buffer, unsigned size) override;
    KlyDatapoolStatus writeListElementValue(unsigned contextWord, uint32_t item, unsigned index,
                                            unsigned typeId, void const* buffer, unsigned size) override;
    KlyDatapoolStatus insertListElementValue(unsigned contextWord, uint32_t item, unsigned index,
                                             unsigned typeId, void const* buffer, unsigned size) override;
    // Takes no index, so the caller needs no getListLength first, whose answer could be outdated
    // by the time an insert used it.
    KlyDatapoolStatus appendListElementValue(unsigned contextWord, uint32_t item, unsigned typeId,
                                             void const* buffer, unsigned size) override;
    KlyDatapoolStatus getListElementSize(unsigned contextWord, uint32_t item, unsigned index, unsigned typeId,
                                         unsigned& size) override;
    KlyDatapoolStatus readListElementObject(unsigned contextWord, uint32_t item, unsigned index,
                                            unsigned typeId, void* object) override;
    KlyDatapoolStatus writeListElementObject(unsigned contextWord, uint32_t item, unsigned index,
                                             unsigned typeId, void const* object) override;
    KlyDatapoolStatus insertListElementObject(unsigned contextWord, uint32_t item, unsigned index,
                                              unsigned typeId, void const* object) override;
    KlyDatapoolStatus appendListElementObject(unsigned contextWord, uint32_t item, unsigned typeId,
                                              void const* object) override;
    KlyDatapoolStatus readListElementToStream(unsigned contextWord, uint32_t item, unsigned index,
                                              unsigned typeId, KlyDpStreamWriter const& writer) override;
    KlyDatapoolStatus writeListElementFromStream(unsigned contextWord, uint32_t item, unsigned index,
                                                 unsigned typeId, KlyDpStreamReader const& reader) override;
    KlyDatapoolStatus insertListElementFromStream(unsigned contextWord, uint32_t item, unsigned index,
                                                  unsigned typeId, KlyDpStreamReader const& reader) override;
    KlyDatapoolStatus appendListElementFromStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                                  KlyDpStreamReader const& reader) override;
    // The target comes before the source, and both are uint32_t, so exchanged arguments compile
    // and would overwrite the wrong item.
    KlyDatapoolStatus assign(unsigned contextWord, uint32_t target, uint32_t source) override;

    KlyDatapoolStatus getReaderContext(unsigned contextWord, uint32_t item, uint16_t& contextId) override;
    KlyDatapoolStatus getWriterContext(unsigned contextWord, uint32_t item, uint16_t& contextId) override;
    KlyDatapoolStatus getFingerprint(unsigned contextWord, uint8_t* fingerprint16) override;

private:
    DpCore m_core;
    // Held as a plain pointer: the stream forms use it long after loadDeclaration has returned, so
    // the type manager must outlive those calls.
    KlyTypeManager* m_typeManager;
};

#endif

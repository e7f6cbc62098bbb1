#ifndef KLY_DP_VIRTUAL_STORE_H
#define KLY_DP_VIRTUAL_STORE_H

#include <stdint.h>

#include "DpStoreHost.h"
#include "KlyDpFileUsage.h"

class KlyActionInterpreter;
class KlyInternalEventSystemImpl;

// The store of virtual items (kinds 4 and 5) of a core: items whose value
// is computed by scripts of the action interpreter. The value cell of a
// loaded virtual item holds a holder that points into the mapped value file
// together with the trigger flags. Operations run with the reference's
// context mutex held; the event callback takes it itself.
class DpVirtualStore : private DpFamilies
{
public:
    typedef DpStoreHost::Cell Cell;
    typedef KlyDpFileUsageCallback FileUsageCallback;

    explicit DpVirtualStore(DpCore& core) : m_host(core) {}
    DpVirtualStore(DpVirtualStore const&) = delete;
    DpVirtualStore& operator=(DpVirtualStore const&) = delete;

    // entry: the value's 32-bit entry inside [fileBegin, fileEnd); the whole
    // record is checked against the file and refused with a trace.
    void Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage, uint8_t const* entry,
              uint8_t const* fileBegin, uint8_t const* fileEnd);
    // Frees the item's holders (values are being released).
    void Release(uint32_t item);
    // Dispatch from the whole-item and element operations (form 0: object,
    // 1: buffer), after their kind and type checks.
    KlyDatapoolStatus ReadWhole(DpReference& ref, unsigned typeId, Family family, int form, void* destination,
                                unsigned size);
    KlyDatapoolStatus WriteWhole(DpReference& ref, unsigned typeId, Family family, int form, void const* source,
                                 unsigned size);
    KlyDatapoolStatus Element(DpReference& ref, unsigned typeId, int form, void* buffer, unsigned size,
                              bool write);
    KlyDatapoolStatus GetSize(DpReference& ref, unsigned typeId, unsigned& size);
    KlyDatapoolStatus List_GetLength(DpReference const& ref, unsigned& length);
    // True when an execution was newly requested.
    bool RequestExec(unsigned contextIndex, uint32_t item, bool load);
    // Fetch: runs and empties the context's execution-request list.
    void RunRequests(unsigned contextWord, unsigned h);

private:
    struct Holder;
    struct Call;
    enum Run
    {
        RunNotStarted,  // stash or argument push failed
        RunFailed,      // the script failed or left no result
        RunSucceeded
    };

    KlyDatapoolStatus Scalar_ReadValue(DpReference const& ref, unsigned typeId, void* buffer, unsigned width);
    KlyDatapoolStatus Scalar_ReadObject(DpReference const& ref, unsigned typeId, void* object);
    KlyDatapoolStatus Scalar_WriteValue(DpReference const& ref, unsigned typeId, void const* buffer,
                                        unsigned width);
    KlyDatapoolStatus Scalar_WriteObject(DpReference const& ref, unsigned typeId, void const* object);
    KlyDatapoolStatus List_ReadValue(DpReference const& ref, unsigned typeId, void* buffer, unsigned width);
    KlyDatapoolStatus List_ReadObject(DpReference const& ref, unsigned typeId, void* object);
    KlyDatapoolStatus List_WriteValue(DpReference const& ref, unsigned typeId, void const* buffer,
                                      unsigned width);
    KlyDatapoolStatus List_WriteObject(DpReference const& ref, unsigned typeId, void const* object);
    // mode 1: a requested execution (fetch); mode 2: an event.
    void OnTrigger(DpReference const& ref, int mode);
    // The event callback; takes the context mutex itself.
    void OnTriggerEV(unsigned contextIndex, uint32_t item);
    bool Decode(uint8_t const* entry, uint8_t const* fileBegin, uint8_t const* fileEnd, Holder& holder) const;
    Holder* HolderOf(unsigned contextIndex, uint32_t item);
    KlyActionInterpreter* Interpreter(unsigned contextIndex);
    Run RunScript(DpReference const& ref, uint8_t const* script, Call& call);
    void ReadObserved(DpReference const& ref, Holder const& holder);
    KlyDatapoolStatus Read(DpReference const& ref, unsigned script, Call& call);
    KlyDatapoolStatus Write(DpReference const& ref, Call& call);
    void const* Subscriber(unsigned contextIndex, uint32_t item);
    void Unsubscribe(KlyInternalEventSystemImpl* events, void const* subscriber, Holder const& holder);

    DpStoreHost m_host;
};

#endif

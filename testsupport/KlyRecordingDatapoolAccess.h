/*
 * Simulates the exchange between datapool contexts without storing any values. A test plans a
 * change with changeOnCommit; the writer's commit moves it to the reader's pending list and calls
 * the reader's wake callback, and the reader's next fetch hands the item over and empties the
 * list. Counters and maps keep what happened for later inspection. One mutex guards this shared
 * state, and it is released before any callback runs, so that a callback may call back into the
 * object.
 */
#ifndef KLY_RECORDING_DATAPOOL_ACCESS_H
#define KLY_RECORDING_DATAPOOL_ACCESS_H

// A datapool access that records the processing cycle of the contexts that
// use it (update, fetch, commit, the notify callbacks and script contexts),
// hands out pending item indexes at fetch and names items for traces. Every
// value operation answers Unknown. Header-only; thread-safe.

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KlyDatapoolAccess.h"
#include "container/KlyString.h"

namespace klytest {

// Contexts are keyed by the low byte of the context word, so 0x0203 means context 3. The test-side
// methods queue, changeOnCommit and commitCount take that number directly and do not mask it;
// passing 0x0203 to queue would fill a list that no fetch looks at.
class RecordingDatapoolAccess : public KlyDatapoolAccess
{
public:
    // Keeps just the pointer, without using or owning the context. A later call for the same
    // context replaces it.
    KlyDatapoolStatus setScriptContext(unsigned contextWord, KlyCoreContext* context) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        scriptContexts[contextWord & 0xFFu] = context;
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus setNotifyCallback(unsigned contextWord, KlyDpWakeCallback const& callback) override
    {
        // A later registration replaces the earlier one. An empty callback is stored as well;
        // commit skips it.
        std::lock_guard<std::mutex> lock(mutex);
        notify[contextWord & 0xFFu] = callback;
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus update(unsigned contextWord) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A context seen for the first time starts at 0, because operator[] creates the counter.
        ++updates[contextWord & 0xFFu];
        return KlyDatapoolStatus::OK;
    }
    // Counts the commit and wakes every other context with a callback once
    // (with the changed items queued for it).
    KlyDatapoolStatus commit(unsigned contextWord) override
    {
        // Callbacks are copied here under the lock and called after it is released. std::mutex is
        // not recursive, so a callback that calls fetch with the lock still held would block
        // itself.
        std::vector<KlyDpWakeCallback> wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            unsigned context = contextWord & 0xFFu;
            ++commits[context];
            // Items become pending even when the reader has no callback; it then gets them at its
            // next fetch. A callback is collected per change, so two changes for one reader call
            // it twice.
            for (auto const& change : changesOnCommit[context])
            {
                pending[change.first].push_back(change.second);
                auto it = notify.find(change.first);
                if (it != notify.end() && !it->second.isEmpty())
                    wake.push_back(it->second);
            }
            // Planned changes are used up by one commit; a second commit without new ones is
            // counted but wakes nobody.
            changesOnCommit[context].clear();
        }
        // Runs on the committing thread before commit returns. All items are already pending, so
        // the first callback can fetch everything queued for its context.
        for (auto const& w : wake)
            w();
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus fetch(unsigned contextWord, KlyDpFetchCallback const& callback) override
    {
        // The swap takes the whole pending list and leaves an empty one, so an item is handed out
        // once for each time it was queued. Anything queued while the callback runs waits for the
        // next fetch.
        std::vector<uint32_t> items;
        {
            std::lock_guard<std::mutex> lock(mutex);
            unsigned context = contextWord & 0xFFu;
            ++fetches[context];
            items.swap(pending[context]);
        }
        // With nothing pending the callback is not called, yet the fetch counts and answers OK.
        // The array belongs to this call, so the callback must not keep the pointer.
        if (!items.empty())
            callback(items.data(), static_cast<unsigned>(items.size()));
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus getNames(unsigned contextWord, uint32_t item, kly::container::String& contextName,
                               kly::container::String& itemName) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Noted before the lookup and without masking, so requests for unnamed items show up too,
        // with their full context word.
        namesAsked.push_back(contextWord);
        auto it = itemNames.find(item);
        if (it == itemNames.end())
            return KlyDatapoolStatus::Unknown;
        // Names are appended to whatever the strings already hold. For an item without a name both
        // strings stay untouched, while a context without a name adds an empty text.
        itemName.appendUTF8(it->second.c_str());
        contextName.appendUTF8(contextNames[contextWord & 0xFFu].c_str());
        return KlyDatapoolStatus::OK;
    }

    // Items the next fetch of a context hands out.
    void queue(unsigned context, std::vector<uint32_t> const& items)
    {
        // Adds behind the items already waiting and keeps duplicates. It wakes nobody, so the
        // context sees the items only when it fetches.
        std::lock_guard<std::mutex> lock(mutex);
        pending[context].insert(pending[context].end(), items.begin(), items.end());
    }
    // A commit of writer makes item pending for reader and wakes it.
    void changeOnCommit(unsigned writer, unsigned reader, uint32_t item)
    {
        // After changeOnCommit(1, 2, 40), commit(1) puts 40 on the pending list of context 2 and
        // calls its callback, and fetch(2) then delivers 40. Several plans for one writer are kept
        // in order and all take effect at its next commit.
        std::lock_guard<std::mutex> lock(mutex);
        changesOnCommit[writer].push_back({reader, item});
    }
    unsigned commitCount(unsigned context)
    {
        // The lock is needed even for reading, because operator[] inserts a zero counter for a
        // context that has not committed.
        std::lock_guard<std::mutex> lock(mutex);
        return commits[context];
    }

    // Returns 0 and leaves the caller's buffer unwritten.
    unsigned getDeclarationId(uint8_t*) override { return 0; }
    // From here on the overrides ignore their arguments: output parameters stay as the caller left
    // them, callbacks and streams are not used, and nothing is recorded. Callers have to go by the
    // status.
    KlyDatapoolStatus checkFingerprint(unsigned, char const*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus trigger(unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus setGlobalCallbacks(KlyDpNotifyCallback const&, KlyDpReportCallback const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus enumerateItems(unsigned, bool, bool, KlyDpEnumerateCallback const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getType(unsigned, uint32_t, unsigned&, bool) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus observe(unsigned, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus resolveItem(unsigned, uint32_t, uint32_t&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus execute(unsigned, uint32_t, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus readValue(unsigned, uint32_t, unsigned, void*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus writeValue(unsigned, uint32_t, unsigned, void const*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getValueSize(unsigned, uint32_t, unsigned, unsigned&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus readObject(unsigned, uint32_t, unsigned, void*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus writeObject(unsigned, uint32_t, unsigned, void const*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus readToStream(unsigned, uint32_t, unsigned, KlyDpStreamWriter const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus writeFromStream(unsigned, uint32_t, unsigned, KlyDpStreamReader const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus removeListElement(unsigned, uint32_t, unsigned, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus clearList(unsigned, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getListLength(unsigned, uint32_t, unsigned&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus setListLength(unsigned, uint32_t, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus setListWindow(unsigned, uint32_t, uint8_t, unsigned, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getListWindow(unsigned, uint32_t, uint8_t, unsigned&, unsigned&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus enumerateListWindows(unsigned, uint32_t, KlyDpWindowCallback const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus executeListElement(unsigned, uint32_t, unsigned, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus readListElementValue(unsigned, uint32_t, unsigned, unsigned, void*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus writeListElementValue(unsigned, uint32_t, unsigned, unsigned, void const*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus insertListElementValue(unsigned, uint32_t, unsigned, unsigned, void const*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus appendListElementValue(unsigned, uint32_t, unsigned, void const*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getListElementSize(unsigned, uint32_t, unsigned, unsigned, unsigned&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus readListElementObject(unsigned, uint32_t, unsigned, unsigned, void*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus writeListElementObject(unsigned, uint32_t, unsigned, unsigned, void const*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus insertListElementObject(unsigned, uint32_t, unsigned, unsigned, void const*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus appendListElementObject(unsigned, uint32_t, unsigned, void const*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus readListElementToStream(unsigned, uint32_t, unsigned, unsigned, KlyDpStreamWriter const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus writeListElementFromStream(unsigned, uint32_t, unsigned, unsigned, KlyDpStreamReader const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus insertListElementFromStream(unsigned, uint32_t, unsigned, unsigned, KlyDpStreamReader const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus appendListElementFromStream(unsigned, uint32_t, unsigned, KlyDpStreamReader const&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus assign(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getReaderContext(unsigned, uint32_t, uint16_t&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getWriterContext(unsigned, uint32_t, uint16_t&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getFingerprint(unsigned, uint8_t*) override { return KlyDatapoolStatus::Unknown; }

    // Guards all the members below. They are public, so a test that touches them directly while
    // other threads use the object must take this lock itself.
    std::mutex mutex;
    std::map<unsigned, unsigned> updates, commits, fetches;
    // By reading context: the items its next fetch delivers, oldest first.
    std::map<unsigned, std::vector<uint32_t>> pending;
    // By writing context: pairs of reading context and item, waiting for that writer's next
    // commit.
    std::map<unsigned, std::vector<std::pair<unsigned, uint32_t>>> changesOnCommit;
    std::map<unsigned, KlyDpWakeCallback> notify;
    std::map<unsigned, KlyCoreContext*> scriptContexts;
    // Keyed by item alone, so an item has the same name in every context. No method fills this map
    // or contextNames; tests enter the names directly.
    std::map<uint32_t, std::string> itemNames;
    std::map<unsigned, std::string> contextNames;
    // Full context words in call order, one for each getNames call.
    std::vector<unsigned> namesAsked;
};

} // namespace klytest

#endif

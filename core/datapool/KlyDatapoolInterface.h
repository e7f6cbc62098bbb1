#ifndef KLY_DATAPOOL_INTERFACE_H
#define KLY_DATAPOOL_INTERFACE_H

#include <stdint.h>

#include "KlyDatapoolStatus.h"
#include "util/KlyFunctor.h"

// Called when the variant or language of a (context, group) was switched or
// its values were loaded.
typedef KlyFunctor0<void> KlyDpSelectionCallback;

// The file side of one model's datapool as the model context hands it to
// other plug-ins (the IPC service and the monitor): loading a context's
// values, switching variants and languages per context and group, their
// names, the declaration's text, selection observers and lists of what is
// available. The order of the operations is fixed: other deliverables call
// them through this table.
//
// Context arguments are context words: values 0xFFFF and above answer
// InvalidContext; otherwise only the low byte, the context id, is used (the
// list operations hand the whole word on to the list item's operations).
// Groups are 0 to 255 or the default group 0xFFFFFFFF. Text getters copy
// NUL-terminated UTF-8 into the caller's buffer and never write past its
// size; they answer OK, or Unknown when the text is unknown or does not fit.
class KlyDatapoolInterface
{
public:
    virtual ~KlyDatapoolInterface() {}

    // Loads the values of the context's current selection; observers of the
    // context's groups are called afterwards.
    virtual KlyDatapoolStatus loadContextValues(unsigned context) = 0;
    virtual KlyDatapoolStatus checkContext(unsigned context) = 0;
    // Unknown when the context has no such group. Switching to the current
    // value loads nothing but still calls the group's observers.
    virtual KlyDatapoolStatus setVariant(unsigned context, uint32_t group, uint32_t variant) = 0;
    virtual KlyDatapoolStatus getVariant(unsigned context, uint32_t group, uint32_t& variant) = 0;
    virtual KlyDatapoolStatus getVariantName1(uint32_t variant, char* buffer, unsigned bufferSize) = 0;
    virtual KlyDatapoolStatus getVariantName2(uint32_t variant, char* buffer, unsigned bufferSize) = 0;
    virtual KlyDatapoolStatus setLanguage(unsigned context, uint32_t group, uint32_t language) = 0;
    // OK only when the current language also has a name 3.
    virtual KlyDatapoolStatus getLanguage(unsigned context, uint32_t group, uint32_t& language) = 0;
    virtual KlyDatapoolStatus getLanguageName1(uint32_t language, char* buffer, unsigned bufferSize) = 0;
    virtual KlyDatapoolStatus getLanguageName2(uint32_t language, char* buffer, unsigned bufferSize) = 0;
    virtual KlyDatapoolStatus getLanguageName3(uint32_t language, char* buffer, unsigned bufferSize) = 0;
    // The declaration file's own text.
    virtual KlyDatapoolStatus getDeclarationText(char* buffer, unsigned bufferSize) = 0;
    // Registers the callback for (context, group) under the cookie; a second
    // registration under the same cookie replaces the first. Observers are
    // called without the datapool's lock held, so they may call back into
    // the datapool.
    virtual KlyDatapoolStatus addSelectionObserver(void const* cookie, unsigned context, uint32_t group,
                                                   KlyDpSelectionCallback const& callback) = 0;
    virtual KlyDatapoolStatus removeSelectionObserver(void const* cookie) = 0;
    // Fill the list item (seen through the context word) with one element per
    // available language or variant of the group, in file order: the
    // languages available for the current variant, the variants available
    // for the current language. A failure leaves the list empty.
    // Language name 1 of each language.
    virtual KlyDatapoolStatus listLanguageTexts(unsigned contextWord, uint32_t group, uint32_t listItem) = 0;
    virtual KlyDatapoolStatus listLanguageNames2(unsigned contextWord, uint32_t group, uint32_t listItem) = 0;
    // int32_t elements.
    virtual KlyDatapoolStatus listVariantIds(unsigned contextWord, uint32_t group, uint32_t listItem) = 0;
    virtual KlyDatapoolStatus listLanguageNames3(unsigned contextWord, uint32_t group, uint32_t listItem) = 0;
    // int32_t elements.
    virtual KlyDatapoolStatus listLanguageIds(unsigned contextWord, uint32_t group, uint32_t listItem) = 0;
    // The two routes of an item (the monitor's commands). No route changes
    // what the datapool does: the arguments are checked as a partition load
    // checks them, OK when they name a declared context, and nothing else
    // happens. Unknown for a datapool without this check.
    virtual KlyDatapoolStatus setRouteFirst(unsigned contextWord, uint32_t item, uint32_t value)
    {
        (void)contextWord, (void)item, (void)value;
        return KlyDatapoolStatus::Unknown;
    }
    virtual KlyDatapoolStatus setRouteSecond(unsigned contextWord, uint32_t item, uint32_t value)
    {
        (void)contextWord, (void)item, (void)value;
        return KlyDatapoolStatus::Unknown;
    }
};

#endif

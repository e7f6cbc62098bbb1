/*
 * A datapool for tests whose values are already in place: loading or checking a context answers OK
 * for any context number and does nothing else, while all other calls answer Unknown. Code under
 * test therefore gets past context preparation, but can neither switch nor query a variant or
 * language through it. The class holds no state, so the calls may come in any order.
 */
#ifndef KLY_PREPARED_DATAPOOL_H
#define KLY_PREPARED_DATAPOOL_H

#include "KlyDatapoolInterface.h"

namespace klytest {

// Preparing a context succeeds: the access holds its values already.
class PreparedDatapool : public KlyDatapoolInterface
{
public:
    // Nothing is loaded here: the test has to put the values in place before the code under test
    // reads them.
    KlyDatapoolStatus loadContextValues(unsigned) override { return KlyDatapoolStatus::OK; }
    KlyDatapoolStatus checkContext(unsigned) override { return KlyDatapoolStatus::OK; }
    KlyDatapoolStatus setVariant(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    // The reference stays unwritten, as do the text buffers of the name calls, so a caller must
    // check the status before it uses either.
    KlyDatapoolStatus getVariant(unsigned, uint32_t, uint32_t&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getVariantName1(uint32_t, char*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getVariantName2(uint32_t, char*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus setLanguage(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getLanguage(unsigned, uint32_t, uint32_t&) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getLanguageName1(uint32_t, char*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getLanguageName2(uint32_t, char*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getLanguageName3(uint32_t, char*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus getDeclarationText(char*, unsigned) override { return KlyDatapoolStatus::Unknown; }
    // The callback isn't kept and so is never called, which leaves the removal below nothing to
    // undo.
    KlyDatapoolStatus addSelectionObserver(void const*, unsigned, uint32_t, KlyDpSelectionCallback const&) override
    {
        return KlyDatapoolStatus::Unknown;
    }
    KlyDatapoolStatus removeSelectionObserver(void const*) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus listLanguageTexts(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus listLanguageNames2(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus listVariantIds(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus listLanguageNames3(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
    KlyDatapoolStatus listLanguageIds(unsigned, uint32_t, uint32_t) override { return KlyDatapoolStatus::Unknown; }
};

} // namespace klytest

#endif

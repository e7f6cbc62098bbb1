#ifndef KLY_REPORT_STREAM_WRITER_H
#define KLY_REPORT_STREAM_WRITER_H

#include <stdint.h>

#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "report/KlyReport.h"

// Writes the report stream's numbers (big-endian) and texts (UTF-8 with their
// zero byte, no length) into a byte buffer; each write answers whether the
// buffer took all its bytes.
class KlyReportStreamWriter
{
public:
    explicit KlyReportStreamWriter(kly::memory::GrowArray<uint8_t>& out) : m_out(out) {}

    bool writeU8(uint32_t v) { return m_out.tryAppend(static_cast<uint8_t>(v)); }
    bool writeU16(uint32_t v) { return writeU8(v >> 8) && writeU8(v); }
    bool writeU32(uint32_t v) { return writeU16(v >> 16) && writeU16(v); }
    bool writeU64(uint64_t v) { return writeU32(static_cast<uint32_t>(v >> 32)) && writeU32(static_cast<uint32_t>(v)); }
    bool writeString(kly::container::String const& s)
    {
        char const* text = s.getUTF8();
        if (text != nullptr)
        {
            for (; *text != 0; ++text)
            {
                if (!writeU8(static_cast<uint8_t>(*text)))
                    return false;
            }
        }
        return writeU8(0);
    }

    // The record of one report: 3, 4 or 5 (error, warning, information with
    // a text) with sender, location, number, text and model reference; 6 and
    // the signal code for a signal; nothing for anything else. False when
    // the buffer could not take it (what was written stays).
    bool writeRecord(KlyReportMsgData const& r)
    {
        switch (r.type)
        {
        case KlyReportMsgData::MsgTypeError:
        case KlyReportMsgData::MsgTypeWarning:
        case KlyReportMsgData::MsgTypeInformation:
            if (r.text.isEmpty())
                return true;
            return writeU8(static_cast<uint32_t>(r.type) + 2u) && writeString(r.sender) && writeString(r.location) &&
                   writeU32(static_cast<uint32_t>(r.number)) && writeString(r.text) && writeU64(r.value);
        case KlyReportMsgData::MsgTypeSignal:
            return writeU8(6) && writeU8(static_cast<uint32_t>(r.number) & 0xFFu);
        default:
            return true;
        }
    }

private:
    kly::memory::GrowArray<uint8_t>& m_out;
};

#endif

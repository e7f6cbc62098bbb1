#ifndef KLY_IMAGE_REPORT_H
#define KLY_IMAGE_REPORT_H

#include "report/KlyReport.h"
#include "KlyResourceTrace.h"

namespace klyimg {

// Raises a report of the type from the sender, its text built from parts.
template <typename... A>
void report(KlyReportMsgData::EMsgType type, char const* sender, A const&... parts)
{
    KlyReportMsg r(type);
    r.sender.appendUTF8(sender);
    klyres::appendParts(r.text, parts...);
}

// The report of PNG and JPEG decoding failures.
inline void reportCorrupted(char const* sender, kly::container::String const& path)
{
    report(KlyReportMsgData::MsgTypeError, sender, "The image ", path,
           " is corrupted. Check and repair the image using an image editor.");
}

} // namespace klyimg

#endif

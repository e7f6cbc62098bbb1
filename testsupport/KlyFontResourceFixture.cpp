/*
 * Registers the font type first, since each record carries the id that addType returns, then
 * appends one record per font in list order.
 */
#include "KlyFontResourceFixture.h"

#include "KlyResourceConfigWriter.h"

namespace klytest {

std::vector<uint8_t> fontResourceConfig(std::vector<std::pair<std::string, uint32_t>> const& fonts)
{
    ResourceConfigWriter w;
    uint16_t font = w.addType("font");
    for (auto const& f : fonts)
        w.addRecord({{font, AttributeBlockWriter(2).text(0, f.first).integer(1, f.second).bytes()}});
    return w.bytes();
}

} // namespace klytest

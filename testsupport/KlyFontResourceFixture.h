#ifndef KLY_FONT_RESOURCE_FIXTURE_H
#define KLY_FONT_RESOURCE_FIXTURE_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace klytest {

// A resource configuration ("KLYR") whose only type is "font" and whose
// records are fonts: record i has attribute 0 "path" = fonts[i].first and
// attribute 1 "size" = fonts[i].second, as the font configuration loader
// reads them.
std::vector<uint8_t> fontResourceConfig(std::vector<std::pair<std::string, uint32_t>> const& fonts);

} // namespace klytest

#endif

#ifndef KLY_FONT_RESOURCE_DOUBLE_H
#define KLY_FONT_RESOURCE_DOUBLE_H

#include <atomic>
#include <stdint.h>

#include "KlyFontResource.h"

namespace klytest {

// A font resource with a fixed path and pixel size. Lives on the stack or
// in a test's members: release only counts.
class FontResourceDouble : public KlyFontResource
{
public:
    FontResourceDouble(char const* path, uint32_t size) : m_path(path), m_size(size), m_refs(1) {}
    void addRef() override { ++m_refs; }
    void release() override { --m_refs; }
    kly::container::String const& getFontPath() const override { return m_path; }
    uint32_t getPixelSize() const override { return m_size; }
    int refs() const { return m_refs.load(); }

private:
    kly::container::String m_path;
    uint32_t m_size;
    std::atomic<int> m_refs;
};

} // namespace klytest

#endif

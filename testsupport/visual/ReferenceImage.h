#ifndef ZORVGL_REFERENCE_IMAGE_H
#define ZORVGL_REFERENCE_IMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zorvtest {

// RGBA images, rows top first.
struct Image
{
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    uint8_t const* at(uint32_t x, uint32_t y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
    uint8_t* at(uint32_t x, uint32_t y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
    // From a GL read-back (rows bottom first).
    static Image fromGL(uint32_t width, uint32_t height, std::vector<uint8_t> const& rgba);
    static Image filled(uint32_t width, uint32_t height, uint32_t rgba);
    // Fills [x0, x1) x [y0, y1) (top-left origin).
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t rgba);
};

// Portable arbitrary maps (P7, RGB_ALPHA), the format of the references.
bool writePam(std::string const& path, Image const& image);
bool readPam(std::string const& path, Image& image);

// Compares with the reference "<dir>/<name>.pam": every channel within
// tolerance, except at most edgeBudget pixels. On a mismatch (or a missing
// reference) "<name>.actual.pam" and "<name>.diff.pam" are written into the
// working directory and the text says why. With KLY_UPDATE_REFERENCES set in
// the environment a missing reference is written from the actual image.
struct Comparison
{
    bool equal;
    std::string text;
};
Comparison compareWithReference(std::string const& dir, std::string const& name, Image const& actual,
                                int tolerance = 2, uint32_t edgeBudget = 0);
// The same against an image computed by the test.
Comparison compareImages(std::string const& name, Image const& expected, Image const& actual, int tolerance = 2,
                         uint32_t edgeBudget = 0);

} // namespace zorvtest

#endif

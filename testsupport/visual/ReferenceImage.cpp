/*
 * Holds RGBA test images in memory, stores them as PAM files and compares a rendered image with an
 * expected one. compareWithReference loads the expected image through readPam and hands both to
 * compareImages, which counts the pixels outside the tolerance. A failed comparison leaves image
 * files in the working directory and returns a text for the test log. Pixels are tightly packed,
 * four bytes each, with the top row first, and the code here relies on pixels.size() being width *
 * height * 4.
 */
#include "ReferenceImage.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorvtest {

// Mirrors the rows: with height 3, output row 0 comes from input row 2. The caller must pass at
// least width * height * 4 bytes, as the size of rgba is not checked here.
Image Image::fromGL(uint32_t width, uint32_t height, std::vector<uint8_t> const& rgba)
{
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 4; ++x)
            image.pixels[static_cast<size_t>(y) * width * 4 + x] =
                rgba[static_cast<size_t>(height - 1 - y) * width * 4 + x];
    return image;
}

Image Image::filled(uint32_t width, uint32_t height, uint32_t rgba)
{
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 4);
    image.fill(0, 0, width, height, rgba);
    return image;
}

// The rectangle is clipped to the image, so coordinates beyond the edge are harmless and an empty
// range paints nothing. The colour is packed with red in the top byte: 0xFF0000FF is opaque red.
void Image::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t rgba)
{
    for (uint32_t y = y0; y < y1 && y < height; ++y)
        for (uint32_t x = x0; x < x1 && x < width; ++x)
        {
            uint8_t* p = at(x, y);
            p[0] = static_cast<uint8_t>(rgba >> 24);
            p[1] = static_cast<uint8_t>(rgba >> 16);
            p[2] = static_cast<uint8_t>(rgba >> 8);
            p[3] = static_cast<uint8_t>(rgba);
        }
}

bool writePam(std::string const& path, Image const& image)
{
    std::ofstream out(path, std::ios::binary);
    if (!out)
        return false;
    out << "P7\nWIDTH " << image.width << "\nHEIGHT " << image.height
        << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    out.write(reinterpret_cast<char const*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
    return static_cast<bool>(out);
}

bool readPam(std::string const& path, Image& image)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    uint32_t width = 0, height = 0, depth = 0, maxval = 0;
    if (!std::getline(in, line) || line != "P7")
        return false;
    // Header keys may come in any order, and lines with other keys, such as TUPLTYPE, are passed
    // over. getline also consumes the newline after ENDHDR, so the read below starts exactly on
    // the first pixel byte.
    while (std::getline(in, line) && line != "ENDHDR")
    {
        std::istringstream s(line);
        std::string key;
        s >> key;
        if (key == "WIDTH")
            s >> width;
        else if (key == "HEIGHT")
            s >> height;
        else if (key == "DEPTH")
            s >> depth;
        else if (key == "MAXVAL")
            s >> maxval;
    }
    // Checked before image is touched. The size limit also bounds the allocation below to 8192 *
    // 8192 * 4 bytes, 256 MiB, whatever the header claims.
    if (depth != 4 || maxval != 255 || width == 0 || height == 0 || width > 8192 || height > 8192)
        return false;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 4);
    in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
    // A file cut short fails here, at which point image already has the new size and partial
    // content.
    return in.gcount() == static_cast<std::streamsize>(image.pixels.size());
}

// A pixel is judged by its worst channel: with tolerance 2 a difference of 2 passes and 3 makes
// the pixel bad. The images still count as equal while the number of bad pixels does not exceed
// edgeBudget, and the text is then empty.
Comparison compareImages(std::string const& name, Image const& expected, Image const& actual, int tolerance,
                         uint32_t edgeBudget)
{
    std::ostringstream why;
    bool equal = expected.width == actual.width && expected.height == actual.height;
    // Starts as opaque black; bad pixels are painted red below. When the sizes differ no pixels
    // are compared and it stays black.
    Image diff = Image::filled(actual.width, actual.height, 0x000000FF);
    if (!equal)
    {
        why << name << ": size " << actual.width << "x" << actual.height << ", expected " << expected.width << "x"
            << expected.height;
    }
    else
    {
        uint32_t bad = 0;
        int worst = 0;
        uint32_t firstX = 0, firstY = 0;
        for (uint32_t y = 0; y < actual.height; ++y)
            for (uint32_t x = 0; x < actual.width; ++x)
            {
                int d = 0;
                for (int c = 0; c < 4; ++c)
                    d = std::max(d, std::abs(int(actual.at(x, y)[c]) - int(expected.at(x, y)[c])));
                if (d > tolerance)
                {
                    // The first bad pixel in row order is kept, so the message can quote its
                    // actual and expected values.
                    if (bad == 0)
                    {
                        firstX = x;
                        firstY = y;
                    }
                    ++bad;
                    worst = std::max(worst, d);
                    diff.fill(x, y, x + 1, y + 1, 0xFF0000FF);
                }
            }
        if (bad > edgeBudget)
        {
            equal = false;
            uint8_t const* a = actual.at(firstX, firstY);
            uint8_t const* e = expected.at(firstX, firstY);
            why << name << ": " << bad << " pixels off by up to " << worst << " (budget " << edgeBudget
                << "); first at " << firstX << "," << firstY << ": " << int(a[0]) << " " << int(a[1]) << " "
                << int(a[2]) << " " << int(a[3]) << " instead of " << int(e[0]) << " " << int(e[1]) << " "
                << int(e[2]) << " " << int(e[3]);
        }
    }
    if (!equal)
    {
        writePam(name + ".actual.pam", actual);
        writePam(name + ".diff.pam", diff);
        why << " (wrote " << name << ".actual.pam and " << name << ".diff.pam)";
    }
    return {equal, why.str()};
}

Comparison compareWithReference(std::string const& dir, std::string const& name, Image const& actual, int tolerance,
                                uint32_t edgeBudget)
{
    Image expected;
    std::string path = dir + "/" + name + ".pam";
    if (!readPam(path, expected))
    {
        // Reached only when the reference could not be read, so updating never replaces a readable
        // reference; delete the old file first to renew it. A present but malformed file does get
        // overwritten. Writing a reference counts as a pass.
        if (std::getenv("KLY_UPDATE_REFERENCES") != nullptr && writePam(path, actual))
            return {true, "wrote " + path};
        writePam(name + ".actual.pam", actual);
        return {false, "no reference " + path + " (wrote " + name + ".actual.pam)"};
    }
    return compareImages(name, expected, actual, tolerance, edgeBudget);
}

} // namespace zorvtest

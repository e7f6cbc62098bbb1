#ifndef KLY_IPC_FIXTURE_DATAPOOL_H
#define KLY_IPC_FIXTURE_DATAPOOL_H

#include <stdint.h>

#include <vector>

namespace klytest {

// A datapool declaration for datapool connections: contexts 1, 2 and 3
// with fingerprints (context n's bytes are n * 16 + 0 .. 15) and, for every
// scalar type a connection carries (bool to string, colour, image), two
// items: the first written by context 3 and read by context 1, the second
// written by context 1 and read by context 3. Item 2k and 2k + 1 are those
// of types()[k]. After them the same pairs for lists of Int32, strings and
// images and for an Int32 windowed list (firstList() onwards). Every item
// has shared cells.
struct IPCFixtureDatapool
{
    static std::vector<uint32_t> const& types();
    static std::vector<uint8_t> declaration();
    static uint32_t firstList() { return static_cast<uint32_t>(2 * types().size()); }
};

} // namespace klytest

#endif

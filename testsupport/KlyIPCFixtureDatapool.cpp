#include "KlyIPCFixtureDatapool.h"

#include "KlyDatapoolFileWriter.h"

namespace klytest {

std::vector<uint32_t> const& IPCFixtureDatapool::types()
{
    // bool, u8, u16, u32, u64, i8, i16, i32, i64, float, double, string,
    // colour, image.
    static std::vector<uint32_t> const t = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 28, 39};
    return t;
}

std::vector<uint8_t> IPCFixtureDatapool::declaration()
{
    DatapoolDeclarationWriter w;
    w.withFingerprints = true;
    for (uint8_t id : {1, 2, 3})
    {
        DatapoolDeclarationWriter::Context& c = w.addContext(id);
        for (int i = 0; i < 16; ++i)
            c.fingerprint[i] = static_cast<uint8_t>(id * 16 + i);
    }
    uint32_t items = 0;
    for (uint32_t type : types())
    {
        w.addItem(w.addClass(type, 1 /* scalar */, 0 /* reader 1 */, 2 /* writer 3 */));
        w.addItem(w.addClass(type, 1, 2, 0));
        items += 2;
    }
    // Lists: Int32 (22), string (26) and image (40) lists, then an Int32
    // windowed list, each both ways as above.
    for (uint32_t type : {22u, 26u, 40u})
    {
        w.addItem(w.addClass(type, 2 /* list */, 0, 2));
        w.addItem(w.addClass(type, 2, 2, 0));
        items += 2;
    }
    w.addItem(w.addClass(22, 3 /* windowed list */, 0, 2));
    w.addItem(w.addClass(22, 3, 2, 0));
    items += 2;
    w.sharedCount = items;
    return w.bytes();
}

} // namespace klytest

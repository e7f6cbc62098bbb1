#ifndef KLY_PROPERTY_CONTAINER_FACTORY_H
#define KLY_PROPERTY_CONTAINER_FACTORY_H

#include <stdint.h>

#include "KlyPropertyContainerImpl.h"
#include "KlyPropertyRecords.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "container/KlyString.h"
#include "io/KlyByteReader.h"

class KlyCoreContext;

// Reads the property-container stream of a model into a container: every
// property it names is set (those that need links get a placeholder first),
// then the links of the deferred properties are resolved through the
// model's constant-object table, then the deferred virtual properties are
// observed and triggered once.
//
// The stream is read through one bounded reader: a property whose payload
// runs past the end of the stream, an implementation type above 12 or a list
// count that cannot fit in the bytes left stops the stream with an Error
// trace on KLY_PropertyContainer_Factory; what was set before stays, and link
// resolution and the post-initialisation run for it. Nothing is reported to
// the caller.
//
// One factory serves one interpretation at a time on the owning core's work
// loop; the constant-object table belongs to the model file.
class KlyPropertyContainerFactory
{
public:
    KlyPropertyContainerFactory(KlyCoreContext* context, KlyConstantObjectTable const& table);
    ~KlyPropertyContainerFactory();
    KlyPropertyContainerFactory(KlyPropertyContainerFactory const&) = delete;
    KlyPropertyContainerFactory& operator=(KlyPropertyContainerFactory const&) = delete;

    // Reads length bytes from *cursor into the container; *cursor is moved
    // past what was read.
    void interpretStream(KlyPropertyContainerImpl& container, uint8_t const** cursor, uint32_t length);
    // Reads one property (header and payload) at the reader's position; the
    // reader moves past it. False when a constant object is out of range,
    // the value type has no constant encoding or the payload is cut off
    // (then the reader does not move and nothing is left allocated).
    bool readPropertyFromStream(KlyPropertyRecord& out, kly::utils::io::ByteReader& reader);
    // The byte length of the one encoded property (header and payload) at
    // data, measured by the rules this reader reads it with, nothing
    // allocated and nothing resolved. False when the property runs past
    // `available` bytes or its implementation type has no payload
    // definition (above 12), that is when the reader would stop there.
    static bool measureProperty(uint8_t const* data, size_t available, uint32_t& length);
    // Whether a property just read waits for its links before it is
    // installed: links, the list-element kinds with a link, and virtual
    // properties with a trigger script or with links in their trigger list.
    static bool isDeferred(KlyPropertyRecord const& record);
    // Resolves the link's path object through the table.
    bool resolveLink(Kly_WV_LinkProperty& link, KlyPropertyContainerImpl& container);
    // The bytes of texts and lists the reads since the last call copied
    // into the values they made (a text's buffer, a list's elements and the
    // texts of a text list); the count starts again at 0. A caller that
    // bounds its work counts them.
    uint64_t takeCopiedBytes()
    {
        uint64_t const n = m_copied;
        m_copied = 0;
        return n;
    }

private:
    struct Deferred
    {
        KlyPropertyRecord record;
        uint16_t index;
        bool installed;
    };

    // One property from the reader; `stop` is set when the stream cannot be
    // read on (nothing of the property is then left allocated).
    bool readProperty(KlyPropertyRecord& out, kly::utils::io::ByteReader& reader, bool& stop);
    bool readConstant(KlyPropertyRecord& out, kly::utils::io::ByteReader& reader, bool& stop);
    bool readLinkPath(Kly_WV_LinkProperty& link, kly::utils::io::ByteReader& reader, bool& stop);
    uint8_t const* scriptObject(uint32_t index, bool& ok);
    uint8_t const* triggerListObject(uint32_t index, bool& ok);
    bool resolveDeferred(KlyPropertyContainerImpl& container, Deferred& d);

    KlyCoreContext* m_context;
    KlyConstantObjectTable m_table;
    kly::container::String m_scratch;
    KlyChunkArray<uint8_t> m_boolList;
    KlyChunkArray<uint8_t> m_byteList;
    KlyChunkArray<uint16_t> m_shortList;
    KlyChunkArray<uint32_t> m_wordList;
    KlyChunkArray<uintptr_t> m_resourceList;
    KlyChunkStringArray m_stringList;
    uint64_t m_copied = 0;
};

#endif

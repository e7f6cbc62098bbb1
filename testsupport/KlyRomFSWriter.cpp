/*
 * Collects a tree of named entries and turns it into a romfs image, whose headers are chained by
 * offsets from the image's start. The add methods only grow the tree under m_root; build() gives
 * the headers their offsets, records the entries' offsets by path in m_offsets and then writes the
 * bytes. Two passes are needed because a header holds the offset of its next sibling, and a hard
 * link that of its target, which may lie further on. headerOffset() answers from the last build().
 */
#include "KlyRomFSWriter.h"

#include <cstring>
#include <functional>

namespace klytest {

namespace {

std::uint32_t pad16(std::size_t n)
{
    return static_cast<std::uint32_t>((n + 15) & ~static_cast<std::size_t>(15));
}

// romfs checksum: the 32-bit big-endian words of a block sum to 0.
void fixChecksum(std::vector<std::uint8_t>& image, std::uint32_t start, std::uint32_t length,
                 std::uint32_t field)
{
    // The field lies inside the summed range, so it must be 0 while summing; storing the negated
    // sum then brings the total to 0 modulo 2^32.
    RomFSWriter::write32(image, field, 0);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i + 4 <= length && start + i + 4 <= image.size(); i += 4)
        sum += RomFSWriter::read32(image, start + i);
    RomFSWriter::write32(image, field, 0u - sum);
}

} // namespace

struct RomFSWriter::Node
{
    std::string name;
    Type type = Directory;
    std::string data;
    std::string target;  // hard links: the target's path
    std::string path;    // full path from the root
    std::vector<std::unique_ptr<Node>> children;
    // Points into children, whose unique_ptrs keep each node's address fixed while the vector
    // grows. Adding a name again redirects the index to the new node, though both stay in
    // children.
    std::map<std::string, Node*> index;
    std::uint32_t offset = 0;      // this entry's header
    std::uint32_t dotOffset = 0;   // directories: their "." header
    std::uint32_t dotDotOffset = 0;

    Node* child(std::string const& n) const
    {
        auto it = index.find(n);
        return it == index.end() ? nullptr : it->second;
    }
    Node& add(std::string const& n, Type t)
    {
        std::unique_ptr<Node> node(new Node);
        node->name = n;
        node->type = t;
        node->path = path.empty() ? n : path + "/" + n;
        Node* raw = node.get();
        children.push_back(std::move(node));
        index[n] = raw;
        return *raw;
    }
};

RomFSWriter::RomFSWriter(std::string const& volume) : m_volume(volume), m_root(new Node)
{
}

RomFSWriter::~RomFSWriter()
{
}

// Walks the path one part at a time and adds what is missing. Empty parts are skipped, so "a//b"
// and "/a/b" both lead to the node whose stored path is "a/b", the form headerOffset() looks up.
RomFSWriter::Node& RomFSWriter::makeDirectories(std::string const& path)
{
    Node* node = m_root.get();
    std::size_t start = 0;
    while (start < path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty())
        {
            Node* c = node->child(part);
            node = c != nullptr ? c : &node->add(part, Directory);
        }
        start = end + 1;
    }
    return *node;
}

RomFSWriter::Node& RomFSWriter::directoryFor(std::string const& path, std::string& leaf)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        leaf = path;
        return *m_root;
    }
    leaf = path.substr(slash + 1);
    return makeDirectories(path.substr(0, slash));
}

void RomFSWriter::addDirectory(std::string const& path)
{
    makeDirectories(path);
}

void RomFSWriter::addFile(std::string const& path, std::string const& data)
{
    addSpecial(path, File, data);
}

void RomFSWriter::addHardLink(std::string const& path, std::string const& target)
{
    std::string leaf;
    Node& dir = directoryFor(path, leaf);
    dir.add(leaf, HardLink).target = target;
}

void RomFSWriter::addSpecial(std::string const& path, Type type, std::string const& data)
{
    std::string leaf;
    Node& dir = directoryFor(path, leaf);
    dir.add(leaf, type).data = data;
}

std::vector<std::uint8_t> RomFSWriter::build()
{
    m_offsets.clear();
    auto headerBytes = [](std::string const& name, std::size_t dataBytes) {
        return 16 + pad16(name.size() + 1) + pad16(dataBytes);
    };

    // Pass 1: offsets.
    std::uint32_t cursor = 16 + pad16(m_volume.size() + 1);
    // Advances the cursor depth first, so a directory's contents directly follow its header. With
    // volume "kly" the root's "." is at 32, ".." at 64 and the first entry at 96; if that is a
    // file "a" with 5 bytes, the next entry is at 96 + 16 + 16 + 16 = 144.
    std::function<void(Node&, bool)> layoutContents = [&](Node& dir, bool isRoot) {
        if (isRoot)
            dir.offset = cursor;
        dir.dotOffset = cursor;
        cursor += headerBytes(".", 0);
        dir.dotDotOffset = cursor;
        cursor += headerBytes("..", 0);
        for (auto& c : dir.children)
        {
            c->offset = cursor;
            cursor += headerBytes(c->name, c->type == Directory || c->type == HardLink ? 0 : c->data.size());
            if (c->type == Directory)
                layoutContents(*c, false);
        }
    };
    layoutContents(*m_root, true);
    std::uint32_t total = cursor;

    // The map must be complete before pass 2, which resolves hard link targets through
    // headerOffset(), including targets later in the image.
    std::function<void(Node const&)> record = [&](Node const& dir) {
        for (auto const& c : dir.children)
        {
            m_offsets[c->path] = c->offset;
            if (c->type == Directory)
                record(*c);
        }
    };
    m_offsets[""] = m_root->offset;
    record(*m_root);

    // Pass 2: bytes.
    std::vector<std::uint8_t> image(total, 0);
    std::memcpy(image.data(), "-rom1fs-", 8);
    write32(image, 8, total);
    std::memcpy(image.data() + 16, m_volume.data(), m_volume.size());

    auto writeHeader = [&](std::uint32_t at, std::uint32_t next, unsigned type, std::uint32_t spec,
                           std::string const& name, std::string const& data) {
        // Header offsets are multiples of 16, so the low four bits are free for the type: next 144
        // with File gives 146.
        write32(image, at + FieldNext, next | type);
        write32(image, at + FieldSpec, spec);
        write32(image, at + FieldSize, static_cast<std::uint32_t>(data.size()));
        std::memcpy(image.data() + at + FieldName, name.data(), name.size());
        std::uint32_t dataAt = at + 16 + pad16(name.size() + 1);
        if (!data.empty())
            std::memcpy(image.data() + dataAt, data.data(), data.size());
        // Covers the header and the padded name but not the data, and has to run after the other
        // fields are in place.
        fixChecksum(image, at, 16 + pad16(name.size() + 1), at + FieldChecksum);
    };

    // Writes one directory's chain: ".", "..", then the children, ended by a next offset of 0. The
    // root's "." is a real directory header; in a subdirectory "." is a hard link to the header
    // standing among the parent's entries, whose spec in turn points at this ".".
    std::function<void(Node const&, Node const*)> writeContents = [&](Node const& dir, Node const* parent) {
        bool isRoot = parent == nullptr;
        std::uint32_t dirHeader = isRoot ? dir.dotOffset : dir.offset;
        std::uint32_t parentHeader = isRoot ? dir.dotOffset : (parent == m_root.get() ? parent->dotOffset : parent->offset);
        std::uint32_t first = dir.children.empty() ? 0 : dir.children.front()->offset;
        if (isRoot)
            writeHeader(dir.dotOffset, dir.dotDotOffset, Directory, dir.dotOffset, ".", "");
        else
            writeHeader(dir.dotOffset, dir.dotDotOffset, HardLink, dirHeader, ".", "");
        writeHeader(dir.dotDotOffset, first, HardLink, parentHeader, "..", "");
        for (std::size_t i = 0; i < dir.children.size(); ++i)
        {
            Node const& c = *dir.children[i];
            std::uint32_t next = i + 1 < dir.children.size() ? dir.children[i + 1]->offset : 0;
            switch (c.type)
            {
            case Directory:
                writeHeader(c.offset, next, Directory, c.dotOffset, c.name, "");
                writeContents(c, &dir);
                break;
            case HardLink:
                writeHeader(c.offset, next, HardLink, headerOffset(c.target), c.name, "");
                break;
            default:
                writeHeader(c.offset, next, c.type, 0, c.name, c.data);
                break;
            }
        }
    };
    writeContents(*m_root, nullptr);
    // This comes last because the first 512 bytes can include entry headers and file data, and a
    // later change there would upset the sum.
    fixChecksum(image, 0, total < 512 ? total : 512, 12);
    return image;
}

std::uint32_t RomFSWriter::headerOffset(std::string const& path) const
{
    auto it = m_offsets.find(path);
    return it == m_offsets.end() ? 0 : it->second;
}

std::uint32_t RomFSWriter::read32(std::vector<std::uint8_t> const& image, std::uint32_t offset)
{
    return (static_cast<std::uint32_t>(image[offset]) << 24) | (static_cast<std::uint32_t>(image[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(image[offset + 2]) << 8) | image[offset + 3];
}

void RomFSWriter::write32(std::vector<std::uint8_t>& image, std::uint32_t offset, std::uint32_t value)
{
    image[offset] = static_cast<std::uint8_t>(value >> 24);
    image[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    image[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    image[offset + 3] = static_cast<std::uint8_t>(value);
}

// The low four bits of next are ignored: word 0x92 with next 0x60 becomes 0x62. The header's
// checksum field is left as it was.
void RomFSWriter::setNext(std::vector<std::uint8_t>& image, std::uint32_t header, std::uint32_t next)
{
    std::uint32_t word = read32(image, header);
    write32(image, header, (next & ~15u) | (word & 15u));
}

} // namespace klytest

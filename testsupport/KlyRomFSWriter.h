#ifndef KLY_ROMFS_WRITER_H
#define KLY_ROMFS_WRITER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace klytest {

// Builds romfs images in memory, laid out as genromfs lays them out: the
// superblock and the volume name, then the root directory's "." (a directory
// header whose spec info points at itself) and ".." (a hard link to it),
// then every entry; a directory's header is followed by its own ".", ".."
// and entries before its next sibling. Checksums are filled in.
//
// Paths are relative to the image root and use '/'; missing parent
// directories are made on the way. After build(), headerOffset() tells where
// each entry's header lies so tests can damage an image on purpose.
class RomFSWriter
{
public:
    // Header field offsets.
    static unsigned const FieldNext = 0;
    static unsigned const FieldSpec = 4;
    static unsigned const FieldSize = 8;
    static unsigned const FieldChecksum = 12;
    static unsigned const FieldName = 16;

    enum Type
    {
        HardLink = 0,
        Directory = 1,
        File = 2,
        SymLink = 3,
        Fifo = 7
    };

    explicit RomFSWriter(std::string const& volume = "kly");
    ~RomFSWriter();

    void addDirectory(std::string const& path);
    void addFile(std::string const& path, std::string const& data);
    // A hard link at path to the entry at target (which may be added later).
    void addHardLink(std::string const& path, std::string const& target);
    // An entry of another type (symbolic link, fifo, ...) with data.
    void addSpecial(std::string const& path, Type type, std::string const& data);

    std::vector<std::uint8_t> build();

    // Offset of the header of the entry at path after build(); "" is the
    // root directory's "." header. 0 when unknown.
    std::uint32_t headerOffset(std::string const& path) const;

    static std::uint32_t read32(std::vector<std::uint8_t> const& image, std::uint32_t offset);
    static void write32(std::vector<std::uint8_t>& image, std::uint32_t offset, std::uint32_t value);
    // Replaces a header's next offset, keeping its type bits.
    static void setNext(std::vector<std::uint8_t>& image, std::uint32_t header, std::uint32_t next);

private:
    struct Node;
    Node& directoryFor(std::string const& path, std::string& leaf);
    Node& makeDirectories(std::string const& path);

    std::string m_volume;
    std::unique_ptr<Node> m_root;
    std::map<std::string, std::uint32_t> m_offsets;
};

} // namespace klytest

#endif

#ifndef KLY_TYPES_FILE_WRITER_H
#define KLY_TYPES_FILE_WRITER_H

#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

namespace klytest {

// Writes types files ("KLYT", little-endian records: type id (4), kind (1),
// kind data) for the tests of the type manager.
class TypesFileWriter
{
public:
    TypesFileWriter() {}

    TypesFileWriter& base(uint32_t id, std::string const& name) { return named(id, 1, name); }
    TypesFileWriter& resource(uint32_t id, std::string const& name) { return named(id, 2, name); }
    TypesFileWriter& list(uint32_t id, uint32_t element);
    TypesFileWriter& typedefOf(uint32_t id, uint32_t base);
    TypesFileWriter& record(uint32_t id, std::vector<std::pair<std::string, uint32_t>> const& fields);
    TypesFileWriter& function(uint32_t id, uint32_t result, std::vector<uint32_t> const& arguments);
    // A record of the kind without kind data (kinds 0 and 7 to 255).
    TypesFileWriter& bare(uint32_t id, uint8_t kind);
    // Bytes as they are, for truncated or odd records.
    TypesFileWriter& raw(std::vector<uint8_t> const& bytes);
    TypesFileWriter& u32(uint32_t value);
    TypesFileWriter& u8(uint8_t value);

    // "KLYT" and the records.
    std::vector<uint8_t> bytes() const;
    bool writeFile(std::string const& path) const;

private:
    TypesFileWriter& named(uint32_t id, uint8_t kind, std::string const& name);
    void text(std::string const& s);

    std::vector<uint8_t> m_records;
};

} // namespace klytest

#endif

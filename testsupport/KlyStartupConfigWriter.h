#ifndef KLY_STARTUP_CONFIG_WRITER_H
#define KLY_STARTUP_CONFIG_WRITER_H

#include <stdint.h>
#include <string>
#include <vector>

namespace klytest {

// Writes start-up configuration files ("klyStartup.cfg"): the marker line,
// LOAD lines and INIT, STARTUP and SHUTDOWN message lines with typed
// values. Texts are quoted.
class StartupConfigWriter
{
public:
    struct Value
    {
        std::string keyword;  // UINT8, UINT16, UINT32, INT32, STRBUF, FW_PATH, MODEL_PATH
        std::string text;
    };

    static Value u8(uint32_t v) { return {"UINT8", std::to_string(v)}; }
    static Value u16(uint32_t v) { return {"UINT16", std::to_string(v)}; }
    static Value u32(uint32_t v) { return {"UINT32", std::to_string(v)}; }
    static Value i32(int32_t v) { return {"INT32", std::to_string(v)}; }
    static Value text(std::string const& t) { return {"STRBUF", t}; }
    static Value modelPath(std::string const& p) { return {"MODEL_PATH", p}; }
    static Value fwPath(std::string const& p) { return {"FW_PATH", p}; }

    StartupConfigWriter& comment(std::string const& text);
    // INIT LOAD FW_PATH path (the loader adds the platform's prefix and
    // suffix).
    StartupConfigWriter& load(std::string const& path);
    StartupConfigWriter& init(uint32_t id, std::vector<Value> const& values = {});
    StartupConfigWriter& startup(uint16_t level, uint32_t id, std::vector<Value> const& values = {});
    StartupConfigWriter& shutdown(uint16_t level, uint32_t id, std::vector<Value> const& values = {});
    // Any line as it is.
    StartupConfigWriter& line(std::string const& text);

    std::string text() const;
    // Writes the file; false when it cannot be written.
    bool writeFile(std::string const& path) const;

private:
    static std::string message(uint32_t id, std::vector<Value> const& values);
    std::vector<std::string> m_lines;
};

} // namespace klytest

#endif

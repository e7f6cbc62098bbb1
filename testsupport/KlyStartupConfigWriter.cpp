/*
 * Collects configuration lines in call order and renders them as one text, with a fixed marker
 * line in front. The methods that add lines return the writer, so calls can be chained, and
 * nothing reaches the disk until writeFile() is called.
 */
#include "KlyStartupConfigWriter.h"

#include <stdio.h>

namespace klytest {

namespace {

std::string quoted(std::string const& t)
{
    return "\"" + t + "\"";
}

} // namespace

StartupConfigWriter& StartupConfigWriter::comment(std::string const& text)
{
    m_lines.push_back("// " + text);
    return *this;
}

StartupConfigWriter& StartupConfigWriter::load(std::string const& path)
{
    m_lines.push_back("INIT LOAD FW_PATH " + quoted(path));
    return *this;
}

std::string StartupConfigWriter::message(uint32_t id, std::vector<Value> const& values)
{
    std::string s = "MESSAGE " + std::to_string(id);
    for (Value const& v : values)
    {
        // Only these keywords get quotes; other values are written bare. Id 5 with UINT8 1 and
        // STRBUF a gives MESSAGE 5 UINT8 1 STRBUF "a".
        bool isText = v.keyword == "STRBUF" || v.keyword == "FW_PATH" || v.keyword == "MODEL_PATH";
        s += " " + v.keyword + " " + (isText ? quoted(v.text) : v.text);
    }
    return s;
}

StartupConfigWriter& StartupConfigWriter::init(uint32_t id, std::vector<Value> const& values)
{
    m_lines.push_back("INIT " + message(id, values));
    return *this;
}

StartupConfigWriter& StartupConfigWriter::startup(uint16_t level, uint32_t id, std::vector<Value> const& values)
{
    m_lines.push_back("STARTUP " + std::to_string(level) + " " + message(id, values));
    return *this;
}

StartupConfigWriter& StartupConfigWriter::shutdown(uint16_t level, uint32_t id, std::vector<Value> const& values)
{
    m_lines.push_back("SHUTDOWN " + std::to_string(level) + " " + message(id, values));
    return *this;
}

StartupConfigWriter& StartupConfigWriter::line(std::string const& text)
{
    m_lines.push_back(text);
    return *this;
}

std::string StartupConfigWriter::text() const
{
    // Added at rendering time rather than stored, so it comes first even when no lines were added.
    std::string s = "8d8138d9-9038-49db-8873-35ddcbd2a888\n";
    for (std::string const& l : m_lines)
        s += l + "\n";
    return s;
}

bool StartupConfigWriter::writeFile(std::string const& path) const
{
    std::string t = text();
    // Binary mode keeps each "\n" as a single byte on every platform.
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(t.data(), 1, t.size(), f) == t.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // also flushes buffered data, so its result can reveal a late write error.
    return fclose(f) == 0 && ok;
}

} // namespace klytest

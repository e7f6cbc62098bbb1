#ifndef KLY_EVDEV_WRITER_H
#define KLY_EVDEV_WRITER_H

// Evdev records for tests: the build's own input event (24 bytes on 64-bit
// builds, 16 on 32-bit ones), any type, code and value, written as whole or
// cut records onto a named pipe or a file that the device under test reads.
// Linux only.

#if !defined(_WIN32)

#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace klytest {

class EvdevWriter
{
public:
    std::vector<unsigned char> bytes;

    EvdevWriter& record(uint16_t type, uint16_t code, int32_t value)
    {
        struct input_event e;
        memset(&e, 0, sizeof e);
        e.type = type;
        e.code = code;
        e.value = value;
        unsigned char const* p = reinterpret_cast<unsigned char const*>(&e);
        bytes.insert(bytes.end(), p, p + sizeof e);
        return *this;
    }
    EvdevWriter& key(uint16_t code, int32_t value) { return record(1, code, value); }
    EvdevWriter& rel(uint16_t code, int32_t value) { return record(2, code, value); }
    EvdevWriter& abs(uint16_t code, int32_t value) { return record(3, code, value); }
    EvdevWriter& syn() { return record(0, 0, 0); }
    // Bytes that are no whole record.
    EvdevWriter& raw(size_t n, unsigned char v = 0)
    {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
    void clear() { bytes.clear(); }
};

// A named pipe in a folder of the test, held open for writing (the reading
// side opens it non-blocking and sees no end of input while it is open).
class EvdevFifo
{
public:
    explicit EvdevFifo(std::string const& path) : m_path(path)
    {
        ::unlink(path.c_str());
        ::mkfifo(path.c_str(), 0600);
        // A reader first, so that the writer can open without waiting.
        m_keep = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        m_write = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    }
    ~EvdevFifo()
    {
        closeWriter();
        if (m_keep >= 0)
            ::close(m_keep);
        ::unlink(m_path.c_str());
    }
    std::string const& path() const { return m_path; }
    bool write(EvdevWriter const& w) { return write(w.bytes.data(), w.bytes.size()); }
    bool write(void const* data, size_t n)
    {
        return m_write >= 0 && ::write(m_write, data, n) == static_cast<ssize_t>(n);
    }
    // The reader then sees the end of input (once the other reader is gone).
    void closeWriter()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }
    // Drops the extra reading end (after the device under test opened).
    void dropKeeper()
    {
        if (m_keep >= 0)
            ::close(m_keep);
        m_keep = -1;
    }

private:
    std::string m_path;
    int m_keep = -1;
    int m_write = -1;
};

} // namespace klytest

#endif

#endif

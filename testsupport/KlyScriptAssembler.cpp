/*
 * Builds script byte code in memory for tests and turns byte code back into readable text. The
 * assembler's calls append to one byte vector, so the order of calls is the order of the code,
 * while labels and jump operands are noted on the side as offsets into that vector. Jump operands
 * stay zero until code() fills them in on a copy. The disassembler works separately, walking the
 * bytes with a table of operand layouts that has to agree with what callers append.
 */
#include "KlyScriptAssembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "KlyOpcodes.h"

namespace klytest {

namespace {

// Operand layouts of the operations, in code order:
//   u8, u32, i32, f32, str, data, target, other (u32 size, u32 type, value
//   of that size).
struct Layout
{
    int opcode;
    char const* operands;
};

// Each string is a space-separated list of operand kinds, read one word at a time by
// disassembleScript. A wrong or missing kind shifts the reading position, so the operations after
// it are decoded from the wrong bytes.
Layout const s_layouts[] = {
    {ePushDP, "u32"},
    {ePushInteger, "i32"},
    {ePushFloat, "f32"},
    {ePushBool, "u8"},
    {ePushString, "str"},
    {ePushData, "u32 data"},
    {ePushOther, "other"},
    {ePushHandle, "u32 u32"},
    {eMkClosureLocal, "data"},
    {eEnvPushData, "u32"},
    {eEnvPopData, "u32"},
    {eEnvReadData, "u32"},
    {eEnvWriteData, "u32"},
    {eEnvPushUIntPtr, "u32"},
    {eEnvPopUIntPtr, "u32"},
    {eEnvReadUIntPtr, "u32"},
    {eEnvWriteUIntPtr, "u32"},
    {eJump, "target"},
    {eCondNJump, "target"},
    {eMkClosureForeignFunction, "u32"},
    {ePopData, "u32"},
    {ePopUIntPtr, "u32"},
    {eMkClosureGlobalProperty, "u32 u32"},
    {eDpListWriteDpRef, "u32 u32"},
    {eEqualData, "u32"},
    {eWriteDpRef, "u32 u32"},
    {eItem2Item, "u32 u32"},
    {eDebugId, "u32"},
};

// Operations with operands this helper does not know: the event and
// property-container families.
bool unknownOperands(int opcode)
{
    // The range test depends on the numeric order of the opcode enumeration.
    return (opcode >= eLetCurrentEvent && opcode <= ePropertyContainerListWriteHandle) || opcode == eGotoWidget;
}

char const* layoutOf(int opcode)
{
    for (Layout const& l : s_layouts)
        if (l.opcode == opcode)
            return l.operands;
    // The datapool item operations carry one item id.
    if (opcode >= eDpReadBool && opcode <= eDpListWriteHandle)
        return "u32";
    // An empty layout means no operands, so an opcode missing from the table is listed as a single
    // byte.
    return "";
}

// Leaves pos unchanged on failure. Callers keep pos at or below code.size(), otherwise the
// unsigned subtraction would wrap. With size 2 the bytes 34 12 (hex) give 0x1234; size may not
// exceed 4, the width of value.
bool readLE(std::vector<uint8_t> const& code, size_t& pos, unsigned size, uint32_t& value)
{
    if (code.size() - pos < size)
        return false;
    value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= static_cast<uint32_t>(code[pos + i]) << (8 * i);
    pos += size;
    return true;
}

} // namespace

int ScriptAssembler::opcodeOf(char const* mnemonic)
{
    // A linear search through the names, so the assembler follows the opcode table without a list
    // of its own.
    for (unsigned op = 0; op < eNumOperations; ++op)
        if (std::strcmp(opcodeName(op), mnemonic) == 0)
            return static_cast<int>(op);
    return -1;
}

ScriptAssembler& ScriptAssembler::op(char const* mnemonic)
{
    int byte = opcodeOf(mnemonic);
    if (byte < 0)
    {
        // Records a test failure but goes on without adding a byte, so the chain of calls still
        // runs.
        ADD_FAILURE() << "unknown mnemonic " << mnemonic;
        return *this;
    }
    return opcode(static_cast<uint8_t>(byte));
}

ScriptAssembler& ScriptAssembler::opcode(uint8_t byte)
{
    m_bytes.push_back(byte);
    return *this;
}

ScriptAssembler& ScriptAssembler::u8(uint8_t value)
{
    m_bytes.push_back(value);
    return *this;
}

ScriptAssembler& ScriptAssembler::u16(uint16_t value)
{
    m_bytes.push_back(static_cast<uint8_t>(value));
    m_bytes.push_back(static_cast<uint8_t>(value >> 8));
    return *this;
}

ScriptAssembler& ScriptAssembler::u32(uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ScriptAssembler& ScriptAssembler::f32(float value)
{
    // Copies the bit pattern through memcpy, since a cast would convert the number and a pointer
    // cast would break aliasing rules.
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return u32(bits);
}

ScriptAssembler& ScriptAssembler::str(std::string const& text)
{
    // The count covers the terminator: "ab" becomes 3 0 0 0, the two letters and a 0, seven bytes
    // in all.
    u32(static_cast<uint32_t>(text.size() + 1));
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.push_back(0);
    return *this;
}

ScriptAssembler& ScriptAssembler::data(std::vector<uint8_t> const& bytes)
{
    u32(static_cast<uint32_t>(bytes.size()));
    return raw(bytes);
}

ScriptAssembler& ScriptAssembler::raw(std::vector<uint8_t> const& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

ScriptAssembler& ScriptAssembler::label(std::string const& name)
{
    // The label stands for the offset of the next byte to be appended. emplace doesn't overwrite,
    // so after a duplicate the first offset stays in force.
    if (!m_labels.emplace(name, static_cast<uint32_t>(m_bytes.size())).second)
        ADD_FAILURE() << "label defined twice: " << name;
    return *this;
}

ScriptAssembler& ScriptAssembler::to(std::string const& name)
{
    // The offset must be noted before the placeholder is appended, because code() patches four
    // bytes starting there. For a jump opcode at 0, the operand is at 1 and a label set right
    // after it is 5, giving 5 0 0 0.
    m_fixups.emplace_back(m_bytes.size(), name);
    return u32(0);
}

std::vector<uint8_t> ScriptAssembler::code() const
{
    // Patching a copy leaves the assembler unchanged, so code() can be called again after more has
    // been appended.
    std::vector<uint8_t> out = m_bytes;
    for (auto const& f : m_fixups)
    {
        auto it = m_labels.find(f.second);
        if (it == m_labels.end())
        {
            ADD_FAILURE() << "unknown label " << f.second;
            // The operand keeps its zero placeholder, and the remaining jumps are still resolved.
            continue;
        }
        for (int i = 0; i < 4; ++i)
            out[f.first + i] = static_cast<uint8_t>(it->second >> (8 * i));
    }
    return out;
}

std::string disassembleScript(std::vector<uint8_t> const& code)
{
    std::ostringstream os;
    size_t pos = 0;
    while (pos < code.size())
    {
        size_t start = pos;
        int op = code[pos++];
        os << start << ": " << opcodeName(static_cast<unsigned>(op));
        if (op >= eNumOperations || unknownOperands(op))
        {
            // Without the operand length the start of the next operation can't be found, so the
            // listing ends here.
            os << " (operands unknown; stop)\n";
            break;
        }
        std::istringstream layout(layoutOf(op));
        std::string kind;
        bool cut = false;
        while (!cut && layout >> kind)
        {
            uint32_t v = 0;
            if (kind == "u8")
            {
                cut = !readLE(code, pos, 1, v);
                if (!cut)
                    os << ' ' << v;
            }
            else if (kind == "u32" || kind == "target")
            {
                cut = !readLE(code, pos, 4, v);
                if (!cut)
                    os << (kind == "target" ? " ->" : " ") << v;
            }
            else if (kind == "i32")
            {
                cut = !readLE(code, pos, 4, v);
                if (!cut)
                    os << ' ' << static_cast<int32_t>(v);
            }
            else if (kind == "f32")
            {
                cut = !readLE(code, pos, 4, v);
                float f;
                std::memcpy(&f, &v, 4);
                if (!cut)
                    os << ' ' << f << 'f';
            }
            else if (kind == "str" || kind == "data")
            {
                // The count is checked against the bytes left before any iterator is formed from
                // it.
                cut = !readLE(code, pos, 4, v) || code.size() - pos < v;
                if (!cut)
                {
                    if (kind == "str")
                    {
                        std::string text(code.begin() + static_cast<long>(pos), code.begin() + static_cast<long>(pos + v));
                        // c_str() ends the output at the first NUL, which drops the counted
                        // terminator.
                        os << " \"" << text.c_str() << '"';
                    }
                    else
                    {
                        os << " [" << v << " bytes]";
                    }
                    pos += v;
                }
            }
            else if (kind == "other")
            {
                uint32_t size = 0;
                uint32_t type = 0;
                // The short-circuit order matters: size is read and checked before it is used as
                // the width of the value, which has to fit in v.
                cut = !readLE(code, pos, 4, size) || !readLE(code, pos, 4, type) ||
                      (size != 1 && size != 2 && size != 4) || !readLE(code, pos, size, v);
                if (!cut)
                    os << " size " << size << " type " << type << " value " << v;
            }
        }
        if (cut)
        {
            os << " (cut by the end of the code)\n";
            break;
        }
        os << '\n';
    }
    return os.str();
}

} // namespace klytest

#ifndef KLY_SCRIPT_ASSEMBLER_H
#define KLY_SCRIPT_ASSEMBLER_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace klytest {

// Builds script byte code for tests, fuzz seeds and benchmarks.
//
//   ScriptAssembler a;
//   a.op("ePushInteger").i32(7).label("loop").op("eCondNJump").to("end")
//    .op("eJump").to("loop").label("end");
//   std::vector<uint8_t> code = a.code();
//
// Mnemonics are the names of the opcode table ("ePushInteger"); operands are
// appended in code order, little-endian. Jump targets name labels, which may
// be defined before or after their use; code() resolves them (an unknown
// label fails the calling test). Strings are written with their NUL and a
// count that includes it; data with its count.
class ScriptAssembler
{
public:
    ScriptAssembler& op(char const* mnemonic);
    ScriptAssembler& opcode(uint8_t byte);
    ScriptAssembler& u8(uint8_t value);
    ScriptAssembler& boolean(bool value) { return u8(value ? 1 : 0); }
    ScriptAssembler& u16(uint16_t value);
    ScriptAssembler& u32(uint32_t value);
    ScriptAssembler& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
    ScriptAssembler& f32(float value);
    ScriptAssembler& str(std::string const& text);
    ScriptAssembler& data(std::vector<uint8_t> const& bytes);
    ScriptAssembler& raw(std::vector<uint8_t> const& bytes);
    ScriptAssembler& label(std::string const& name);
    // A u32 jump target: the offset of the label.
    ScriptAssembler& to(std::string const& name);

    // Shorthands for the pushes.
    ScriptAssembler& pushInt(int32_t value) { return op("ePushInteger").i32(value); }
    ScriptAssembler& pushFloat(float value) { return op("ePushFloat").f32(value); }
    ScriptAssembler& pushBool(bool value) { return op("ePushBool").boolean(value); }
    ScriptAssembler& pushString(std::string const& text) { return op("ePushString").str(text); }

    size_t size() const { return m_bytes.size(); }
    std::vector<uint8_t> code() const;

    // The opcode byte of a mnemonic; -1 for an unknown one.
    static int opcodeOf(char const* mnemonic);

private:
    std::vector<uint8_t> m_bytes;
    std::map<std::string, uint32_t> m_labels;
    std::vector<std::pair<size_t, std::string>> m_fixups;
};

// One line per operation, "<offset>: <mnemonic> <operands>", for failure
// messages. Stops with a note where the code ends inside an operation or an
// opcode's operands are not known to it.
std::string disassembleScript(std::vector<uint8_t> const& code);

} // namespace klytest

#endif

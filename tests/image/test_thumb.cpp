// Thumb-2 decoding for the time model and the idle-loop skip: lengths, and which instructions only load
// and compute. Encodings as the GNU assembler emits them for -mcpu=cortex-m4.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "emu/isa/thumb.h"

namespace {

// Feeds hand-picked Thumb encodings to the decoder and compares what it reports: length, purity,
// the operation to run, the change to SP, calls and the interrupt mask. Single instructions go in
// as one or two halfwords, with a second halfword of 0 standing for a 16-bit instruction. Whole
// blocks go through bytes_of into decode_block, and repeats_unchanged then judges the decoded
// block. The tests share no changing state, so a row can be added to one table without affecting
// the others.
struct Encoding {
  const char* text;
  std::uint16_t first;
  std::uint16_t second;
  bool pure;
};

// Pure does not mean staying in place or leaving registers alone: branches, bl and pop {r4, pc}
// are expected pure. Stores are not, and neither are ldrex, wfi, svc, barriers, coprocessor loads
// or vadd.f32, although the last only computes. A 32-bit row needs a nonzero second halfword,
// because the test takes the expected length from it.
const Encoding kEncodings[] = {
    {"movs r0, #1", 0x2001, 0, true},
    {"adds r1, r2, r3", 0x18D1, 0, true},
    {"cmp r3, r4", 0x42A3, 0, true},
    {"mov r8, r9", 0x46C8, 0, true},
    {"bx lr", 0x4770, 0, true},
    {"ldr r0, [pc, #4]", 0x4801, 0, true},
    {"ldr r3, [r5]", 0x682B, 0, true},
    {"ldrb r1, [r2, #3]", 0x78D1, 0, true},
    {"ldrh r1, [r2, #2]", 0x8851, 0, true},
    {"ldr r0, [sp, #4]", 0x9801, 0, true},
    {"ldrsh r0, [r1, r2]", 0x5E88, 0, true},
    {"ldr r0, [r1, r2]", 0x5888, 0, true},
    {"str r3, [r5]", 0x602B, 0, false},
    {"strb r1, [r2, r3]", 0x54D1, 0, false},
    {"strh r1, [r2, #2]", 0x8051, 0, false},
    {"str r0, [sp, #4]", 0x9001, 0, false},
    {"push {r4, lr}", 0xB510, 0, false},
    {"pop {r4, pc}", 0xBD10, 0, true},
    {"stmia r0!, {r1, r2}", 0xC006, 0, false},
    {"ldmia r0!, {r1, r2}", 0xC806, 0, true},
    {"add sp, #8", 0xB002, 0, true},
    {"cbz r0, label", 0xB138, 0, true},
    {"uxth r1, r1", 0xB289, 0, true},
    {"it eq", 0xBF08, 0, true},
    {"nop", 0xBF00, 0, true},
    {"wfi", 0xBF30, 0, false},
    {"cpsid i", 0xB672, 0, false},
    {"bkpt 0", 0xBE00, 0, false},
    {"svc 0", 0xDF00, 0, false},
    {"udf 0", 0xDE00, 0, false},
    {"bne.n", 0xD1F5, 0, true},
    {"b.n", 0xE7F4, 0, true},
    {"ldr.w r0, [r1, #4]", 0xF8D1, 0x0004, true},
    {"ldrb.w r0, [r1, #4]", 0xF891, 0x0004, true},
    {"str.w r0, [r1, #4]", 0xF8C1, 0x0004, false},
    {"strb.w r0, [r1, #4]", 0xF881, 0x0004, false},
    {"ldmia.w sp!, {r3, r4, r5, lr}", 0xE8BD, 0x4038, true},
    {"stmdb sp!, {r4, r5}", 0xE92D, 0x0030, false},
    {"strd r0, r1, [r2]", 0xE9C2, 0x0100, false},
    {"ldrex r0, [r1]", 0xE851, 0x0F00, false},
    {"strex r2, r0, [r1]", 0xE841, 0x0200, false},
    {"tbb [r0, r1]", 0xE8D0, 0xF001, true},
    {"and.w r9, r9, #0xF8000000", 0xF009, 0x4978, true},
    {"orr.w r7, r7, r3, lsl #2", 0xEA47, 0x0783, true},
    {"movw r0, #0x1234", 0xF241, 0x2034, true},
    {"ubfx r1, r1, #0, #9", 0xF3C1, 0x0108, true},
    {"mul.w r0, r1, r2", 0xFB01, 0xF002, true},
    {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, true},
    {"lsl.w r0, r1, r2", 0xFA01, 0xF002, true},
    {"bl", 0xF7FF, 0xFFD1, true},
    {"b.w", 0xF7FF, 0xBFCF, true},
    {"beq.w", 0xF43F, 0xAFCD, true},
    {"msr APSR_nzcvq, r8", 0xF388, 0x8800, false},
    {"dsb sy", 0xF3BF, 0x8F4F, false},
    {"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81, false},
    {"ldc p1, c0, [r0]", 0xED90, 0x0100, false},
};

TEST(Thumb, LengthAndPurityOfEachEncoding) {
  for (const Encoding& e : kEncodings) {
    SCOPED_TRACE(e.text);
    // The length must follow from the first halfword alone. Top five bits of 11101, 11110 or 11111
    // start a 32-bit instruction, so 0xE8BD has 4 bytes while 0xE7F4, with 11100, has 2.
    EXPECT_EQ(emu::instruction_length(e.first), e.second == 0 ? 2u : 4u);
    EXPECT_EQ(emu::decode(e.first, e.second, 0x08000000).pure, e.pure);
  }
}

// Lays halfwords out as little-endian memory, low byte first: 0xE8BD becomes BD E8. A 32-bit
// instruction is passed as two halfwords, the first one leading.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint16_t> halfwords) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : halfwords) {
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return bytes;
}

// The first block has six halfwords but four instructions, of 4, 2, 2 and 4 bytes. A decoder that
// took the wrong length for ldmia.w would read 0x4038 as an instruction of its own.
TEST(Thumb, BlocksCountInstructionsOfBothLengths) {
  // ldmia.w sp!, {...}; ldr r0, [pc, #8]; movs r1, #0; b.w
  EXPECT_EQ(
      emu::decode_block(bytes_of({0xE8BD, 0x4038, 0x4802, 0x2100, 0xF000, 0xBCB6}), 0).instructions.size(),
      4u);
  // Three 16-bit instructions, with the conditional branch counted as part of the block.
  EXPECT_EQ(emu::decode_block(bytes_of({0x682B, 0x42A3, 0xD3FC}), 0).instructions.size(), 3u);
}

// What the interpreter runs: the operation and its operands, for the encodings whose fields the
// tick-wait fixture does not exercise. An instruction outside the run set is Unsupported.
TEST(Thumb, EachInstructionRunsAsItsOperation) {
  using emu::Op;
  using emu::Operation;
  // Immediates are stored ready to use. A branch holds its distance from its own address, with the
  // 4 bytes that PC reads ahead included: 0xD8EF encodes -34, so -30 is kept as 0xFFFFFFE2. For
  // ldr r5, [pc, #8] at 0x36, PC is 0x3A, aligned down to 0x38, and the operand is the final
  // address 0x40. The exception is asrs #32, which keeps its encoded amount of 0. Condition 14
  // means always.
  const struct {
    const char* text;
    std::uint16_t first, second;
    std::uint32_t address;
    Operation runs;
  } cases[] = {
      {"lsrs r1, r2, #3", 0x08D1, 0, 0, {Op::ShiftRight, 1, 2, 0, true, true, 3}},
      {"asrs r1, r2, #32", 0x1011, 0, 0, {Op::ShiftArithmetic, 1, 2, 0, true, true, 0}},
      {"subs r1, r2, r3", 0x1AD1, 0, 0, {Op::Subtract, 1, 2, 3, false, true}},
      {"subs r1, r2, #5", 0x1F51, 0, 0, {Op::Subtract, 1, 2, 0, true, true, 5}},
      {"sbcs r1, r4", 0x41A1, 0, 0, {Op::SubtractCarry, 1, 1, 4, false, true}},
      {"negs r1, r4", 0x4261, 0, 0, {Op::Negate, 1, 1, 4, false, true}},
      {"bics r1, r4", 0x43A1, 0, 0, {Op::BitClear, 1, 1, 4, false, true}},
      {"mvns r1, r4", 0x43E1, 0, 0, {Op::MoveNot, 1, 1, 4, false, true}},
      {"muls r1, r4", 0x4361, 0, 0, {Op::Multiply, 1, 1, 4, false, true}},
      {"sub sp, #8", 0xB082, 0, 0, {Op::Address, 13, 13, 0, true, false, 0xFFFFFFF8}},
      {"add r2, sp, #16", 0xAA04, 0, 0, {Op::Address, 2, 13, 0, true, false, 16}},
      {"sxtb r1, r2", 0xB251, 0, 0, {Op::Extend, 1, 2, 0, false, false, 0, 14, 1, true}},
      {"uxth r1, r2", 0xB291, 0, 0, {Op::Extend, 1, 2, 0, false, false, 0, 14, 2, false}},
      {"cbnz r3, +4", 0xB903, 0, 0x1A, {Op::BranchOnZero, 0, 3, 0, true, false, 4, 1}},
      {"cbz r3, +32", 0xB173, 0, 0x1E, {Op::BranchOnZero, 0, 3, 0, true, false, 32, 0}},
      {"bhi -30", 0xD8EF, 0, 0x3C, {Op::Branch, 0, 0, 0, true, false, 0xFFFFFFE2, 8}},
      {"strh r1, [r2, r3]", 0x52D1, 0, 0, {Op::Store, 1, 2, 3, false, false, 0, 14, 2}},
      {"ldrsb r1, [r2, r3]", 0x56D1, 0, 0, {Op::Load, 1, 2, 3, false, false, 0, 14, 1, true}},
      {"strb r1, [r2, #5]", 0x7151, 0, 0, {Op::Store, 1, 2, 0, true, false, 5, 14, 1}},
      {"ldr r5, [pc, #8] at 0x36", 0x4D02, 0, 0x36, {Op::Load, 5, 15, 0, true, false, 0x40}},
      {"movt r4, #0x1234", 0xF2C1, 0x2434, 0, {Op::MoveTop, 4, 4, 0, true, false, 0x1234}},
      {"ldrh.w r5, [r6, #0x123]", 0xF8B6, 0x5123, 0, {Op::Load, 5, 6, 0, true, false, 0x123, 14, 2}},
      {"strb.w r5, [r6, #0x456]", 0xF886, 0x5456, 0, {Op::Store, 5, 6, 0, true, false, 0x456, 14, 1}},
      {"ldrsh.w r5, [r6, #2]", 0xF9B6, 0x5002, 0, {Op::Unsupported}},
      {"movw lr, #1", 0xF240, 0x0E01, 0, {Op::Unsupported}},
      {"push {r4, lr}", 0xB510, 0, 0, {Op::Unsupported}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Operation runs = emu::decode(c.first, c.second, c.address).operation;
    EXPECT_EQ(runs.op, c.runs.op);
    // For an unsupported instruction only op is compared, so the decoder is free to leave anything
    // in the other fields.
    if (c.runs.op != Op::Unsupported) {
      EXPECT_EQ(runs, c.runs);
    }
  }
}

// A block qualifies when another pass would do exactly the same as the last one as long as memory
// reads the same. It must branch to its own start, store nothing, and use no register value left
// over from the pass before.
TEST(Thumb, ABlockRepeatsUnchangedOnlyWhenItLoopsToItselfOnSettledValues) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> code;
    bool repeats;
  };
  // In the first case the branch is at offset 4 and 0xD3FC goes back 8 from PC, which reads as 8,
  // so it lands on 0. With 0xD3FB it lands 2 bytes before the block and the answer is false. The
  // counting loop changes r0 on each pass, and the compare before the load still sees the old r3
  // on its first pass.
  const Case cases[] = {
      {"microsecond wait: ldr r3, [r5]; cmp r3, r4; bcc self", bytes_of({0x682B, 0x42A3, 0xD3FC}), true},
      {"idle loop: ldrb.w r3, [sp, #3]; cmp r3, #1; bne self", bytes_of({0xF89D, 0x3003, 0x2B01, 0xD1FB}),
       true},
      {"b .", bytes_of({0xE7FE}), true},
      {"b.w .", bytes_of({0xF7FF, 0xBFFE}), true},
      {"wait that branches elsewhere", bytes_of({0x682B, 0x42A3, 0xD3FB}), false},
      {"counting loop: adds r0, #1; cmp r0, r1; bne self", bytes_of({0x3001, 0x4288, 0xD1FC}), false},
      {"compare before the load: cmp r3, r4; ldr r3, [r5]; bcc self", bytes_of({0x42A3, 0x682B, 0xD3FC}),
       false},
      {"pause loop with a store", bytes_of({0x9B01, 0x1E5A, 0x9201, 0x2B00, 0xD1FA}), false},
      {"loop on a store: str r3, [r5]; b self", bytes_of({0x602B, 0xE7FD}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The start address is arbitrary for these blocks, since their branches are relative and no
    // row loads from a PC-relative address.
    EXPECT_EQ(emu::repeats_unchanged(emu::decode_block(c.code, 0x08000000)), c.repeats);
  }
}

// What the observers of a run read from an instruction: how it moves SP, whether it calls, and the
// interrupt mask. An instruction that sets SP in a way the code does not tell gives no figure.
TEST(Thumb, StackChangesCallsAndTheMask) {
  // stack is in bytes, negative when SP goes down: push.w {r4-r11, lr} stores nine registers, so
  // -36. Zero means SP is untouched, as for str r1, [sp, #4], which has no write-back, while
  // nullopt means it changes by an unknown amount. The constants use two encodings: in subw, 0x12C
  // is simply 300, but in sub.w the field describes 0x80 rotated right by 31, which is 256.
  const struct {
    const char* text;
    std::uint16_t first, second;
    std::optional<std::int32_t> stack;
    bool call;
  } cases[] = {
      {"push {r4, lr}", 0xB510, 0, -8, false},
      {"pop {r4-r7, pc}", 0xBDF0, 0, 20, false},
      {"sub sp, #24", 0xB086, 0, -24, false},
      {"add sp, #24", 0xB006, 0, 24, false},
      {"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, -36, false},
      {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, 36, false},
      {"str r0, [sp, #-4]!", 0xF84D, 0x0D04, -4, false},
      {"ldr r0, [sp], #4", 0xF85D, 0x0B04, 4, false},
      {"sub.w sp, sp, #256", 0xF5AD, 0x7D80, -256, false},
      {"subw sp, sp, #300", 0xF2AD, 0x1D2C, -300, false},
      {"addw sp, sp, #300", 0xF20D, 0x1D2C, 300, false},
      {"mov sp, r0", 0x4685, 0, std::nullopt, false},
      {"movs r0, #1", 0x2001, 0, 0, false},
      {"str r1, [sp, #4]", 0x9101, 0, 0, false},
      {"bl", 0xF7FF, 0xFFD1, 0, true},
      {"blx r3", 0x4798, 0, 0, true},
      {"b.w", 0xF7FF, 0xBFCF, 0, false},
      {"bx lr", 0x4770, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(emu::stack_change(c.first, c.second), c.stack);
    // Both halfwords matter here: bl and b.w share the first one, 0xF7FF, and differ only in the
    // second. Of the register branches, blx r3 is a call and bx lr is not.
    EXPECT_EQ(emu::is_call(c.first, c.second), c.call);
  }
  // These 16-bit encodings differ in a few bits: 0x10 separates disable from enable, 0x2 selects i
  // and 0x1 selects f. Testing only the disable bit would wrongly report cpsid f as masking
  // interrupts.
  EXPECT_EQ(emu::mask_change(0xB672), emu::MaskChange::Mask);    // cpsid i
  EXPECT_EQ(emu::mask_change(0xB662), emu::MaskChange::Unmask);  // cpsie i
  EXPECT_EQ(emu::mask_change(0xB671), emu::MaskChange::None);    // cpsid f: faults, not interrupts
  // A mask change must give a definite 0 for the stack, not nullopt, so that the stack figure
  // stays known across it.
  EXPECT_EQ(emu::stack_change(0xB672, 0), 0);
}

}  // namespace

// The #VC handlers against the fake SEV platform: CPUID through the MSR
// protocol and the SNP CPUID table, the full handler's port I/O, time
// stamps and CPUID through the GHCB, and nested exceptions raised by the
// fake SEV-ES processor.
#include "vc_exception.h"

#include <gtest/gtest.h>

#include "confidential_guest_fixture.h"
#include "cpu_features.h"
#include "ghcb_protocol.h"

namespace {

using testing::ExitedWithCode;

// Puts each test in a guest with SEV and SEV-ES but not SNP active, and with a GHCB page already
// in use. The table stays empty unless a test fills it through table(), so CPUID goes to the fake
// hypervisor by default.
class VcHandler : public testing::Test {
 protected:
  void SetUp() override {
    fresh_guest();
    fake_sev_attach();
    fake_sev_processor(0x3);
    memory_encryption_status = 0x3;
    ghcb_protocol_version = 2;
    // The page is in use already: no identity map needed here.
    active_ghcb = reinterpret_cast<ghcb_block*>(ghcb_page);
    init_instruction_attribute_tables();
  }
  // Also takes the range limits from the EAX of leaves 0 and 0x80000000, as in_range depends on
  // them. Without such an entry the earlier limit stays, and entries left beyond the new count are
  // ignored.
  void table(std::vector<snp_cpuid_entry> entries) {
    cpuid_table_copy.count = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      cpuid_table_copy.entries[i] = entries[i];
      if (entries[i].function == 0) cpuid_standard_max = entries[i].eax;
      if (entries[i].function == 0x80000000) cpuid_extended_max = entries[i].eax;
    }
  }
  // Runs the full handler on bytes with exit_code, expecting RIP to move by advance.
  void run(std::vector<uint8_t> bytes, uint64_t exit_code, exception_register_frame* frame, unsigned advance) {
    // The handler is installed only while the exception is raised, and stays installed during it
    // so that nested #VCs reach it too.
    fake_cpu().vc_handler = handle_vc_exception;
    fake_raise_vc(bytes, exit_code, frame, advance);
    fake_cpu().vc_handler = nullptr;
  }
};

TEST_F(VcHandler, MsrCpuidAsksRegisterByRegister) {
  fake_cpuid_set(0x80000000, 0, {0x8000001f, 1, 2, 3});
  cpuid_leaf_request r{0x80000000, 0, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&r), 0);
  EXPECT_EQ(r.eax, 0x8000001fu);
  EXPECT_EQ(r.edx, 3u);
  // One request for each of EAX, EBX, ECX and EDX: the leaf in the upper half, the register number
  // in bits 30 and 31, the request code 4 at the bottom.
  const std::vector<uint64_t> requests = {0x8000000000000004, 0x8000000040000004, 0x8000000080000004,
                                          0x80000000c0000004};
  EXPECT_EQ(fake_sev().msr_requests, requests);
  // Leaf 4 is indexed, so subleaf 1 is refused before any MSR request is made.
  cpuid_leaf_request indexed{4, 1, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&indexed), -22);
  fake_sev().wrong_code_for = {0x004};
  EXPECT_EQ(ghcb_msr_cpuid(&r), -5);
}

TEST_F(VcHandler, EarlyHandlerAnswersCpuidAndStepsOver) {
  fake_cpuid_set(0x8000001f, 0, {0x2, 51, 0, 0});
  exception_register_frame f{};
  // The set upper half must not matter: only EAX selects the leaf, and the answer clears the upper
  // half of RAX.
  f.rax = 0xffffffff8000001f;
  fake_cpu().vc_handler = handle_vc_exception_early;
  fake_raise_vc({0x0f, 0xa2}, 0x72, &f, 2);
  EXPECT_EQ(f.rax, 0x2u);
  EXPECT_EQ(f.rbx, 51u);
}

TEST_F(VcHandler, EarlyHandlerTerminations) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t exit_code, rax, rcx;
    cpuid_result leaf;
  };
  // The first case gets -95 from the lookup and then -22 from the MSR protocol. The next two fail
  // the check of code and bytes. The last two get an answer that check_sev_leaves refuses: EAX 0x1
  // lacks bit 1, and 0x8000001e is below the leaf 0x8000001f.
  const Case cases[] = {
      {"leaf 4 subleaf 1 without a table", {0x0f, 0xa2}, 0x72, 4, 1, {}},
      {"not CPUID", {0x0f, 0x31}, 0x72, 0, 0, {}},
      {"another exit code", {0x0f, 0xa2}, 0x6e, 0, 0, {}},
      {"a hypervisor hiding SEV", {0x0f, 0xa2}, 0x72, 0x8000001f, 0, {0x1, 0, 0, 0}},
      {"a hypervisor hiding the leaf", {0x0f, 0xa2}, 0x72, 0x80000000, 0, {0x8000001e, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_cpuid_set(static_cast<uint32_t>(c.rax), 0, c.leaf);
    exception_register_frame f{};
    f.rax = c.rax;
    f.rcx = c.rcx;
    fake_cpu().vc_handler = handle_vc_exception_early;
    EXPECT_EXIT(fake_raise_vc(c.bytes, c.exit_code, &f, 2), ExitedWithCode(fake_termination_exit_status),
                "reason set 0 code 0\n$");
  }
}

int count_calls = 0;
// Gives each register its own pattern, so a merged result shows which bits came from the
// hypervisor, and counts calls to show when it was not asked at all.
void counting_callback(void*, cpuid_leaf_request* r) {
  ++count_calls;
  r->eax = 0x11111111;
  r->ebx = 0x22222222;
  r->ecx = 0x33333333;
  r->edx = 0x44444444;
}

TEST_F(VcHandler, TableLookup) {
  // Leaf 0 sets the standard limit to 0xd, which puts leaf 0x20 out of range. The entry for
  // subleaf 2 of leaf 0xd gives feature 2 a size of 256 at offset 576.
  table({cpuid_entry(0, 0, 0xd), cpuid_entry(1, 0, 0x100, 0x00abcdef, 0x1, 0x0),
         cpuid_entry(7, 0, 0, 0, 1u << 4 | 1, 0), cpuid_entry(0xd, 0, 0x7, 0, 0, 0, 1, 0),
         cpuid_entry(0xd, 1, 0x1, 0, 0, 0, 1, 0), cpuid_entry(0xd, 2, 256, 576), cpuid_entry(0x80000000, 0, 0x8000001f),
         cpuid_entry(0x8000001f, 0, 0x2, 51)});
  cpuid_leaf_request r{};

  // Above every range: zeros, no question to the hypervisor.
  count_calls = 0;
  // The nines must be overwritten, since a miss has to give zeros and not what the request held
  // before.
  r = {0x20, 0, 9, 9, 9, 9};
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), 0);
  EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
  EXPECT_EQ(count_calls, 0);

  // Leaf 1 takes the APIC id and APIC bit from the hypervisor; OSXSAVE from CR4.
  fake_cpu().cr4 |= cr4_osxsave;
  fake_cpu().xcr[0] = 7;
  r = {1, 0, 0, 0, 0, 0};
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), 0);
  // The top byte 0x22 comes from the callback, the lower three bytes from the table's 0x00abcdef.
  EXPECT_EQ(r.ebx, 0x22abcdefu);
  EXPECT_EQ(r.edx, 0x44444444u & (1u << 9));
  EXPECT_EQ(r.ecx, 0x1u | 1u << 27);

  // Leaf 7 with CR4.PKE clear: OSPKE cleared.
  r = {7, 0, 0, 0, 0, 0};
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), 0);
  EXPECT_EQ(r.ecx, 0x1u);

  // Leaf 0xd subleaf 0 with XCR0 = 7: 576 + 256.
  r = {0xd, 0, 0, 0, 0, 0};
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), 0);
  EXPECT_EQ(r.ebx, 832u);
  // Subleaf 1 without XSAVES or XSAVEC: refused.
  r = {0xd, 1, 0, 0, 0, 0};
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), -22);

  // Without the subleaf 2 entry the size cannot be known.
  table({cpuid_entry(0, 0, 0xd), cpuid_entry(0xd, 0, 0x7, 0, 0, 0, 1, 0)});
  r = {0xd, 0, 0, 0, 0, 0};
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), -22);

  cpuid_table_copy.count = 0;
  EXPECT_EQ(lookup_cpuid_table(counting_callback, nullptr, &r), -95);
}

TEST_F(VcHandler, IoioInformationWords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t information;
  };
  // Port 0x3f8 in RDX unless the instruction carries it.
  const Case cases[] = {
      {"in al, dx", {0xec}, 0x03f80000 | 1 | 0x10 | 0x200},
      {"in ax, dx", {0x66, 0xed}, 0x03f80000 | 1 | 0x20 | 0x200},
      {"in eax, dx", {0xed}, 0x03f80000 | 1 | 0x40 | 0x200},
      {"in al, 0x71", {0xe4, 0x71}, 0x00710000 | 1 | 0x10 | 0x200},
      {"out 0x80, al", {0xe6, 0x80}, 0x00800000 | 0x10 | 0x200},
      {"out dx, al", {0xee}, 0x03f80000 | 0x10 | 0x200},
      {"out dx, ax", {0x66, 0xef}, 0x03f80000 | 0x20 | 0x200},
      {"out dx, eax", {0xef}, 0x03f80000 | 0x40 | 0x200},
      {"insb", {0x6c}, 0x03f80000 | 1 | 4 | 0x10 | 0x200},
      {"rep outsb", {0xf3, 0x6e}, 0x03f80000 | 4 | 8 | 0x10 | 0x200 | 3 << 10},
      {"rep outsw", {0x66, 0xf3, 0x6f}, 0x03f80000 | 4 | 8 | 0x20 | 0x200 | 3 << 10},
      {"addr32 rep insd", {0x67, 0xf2, 0x6d}, 0x03f80000 | 1 | 4 | 8 | 0x40 | 0x100},
  };
  // For rep outsw the odd opcode 0x6f with a 2-byte operand gives 0x20, 64-bit addressing 0x200,
  // the string and REP bits 4 and 8, and DS 3 << 10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulation_context context{};
    exception_register_frame f{};
    // Bits above DX are set to show that only the low 16 bits become the port number.
    f.rdx = 0xffffffff000003f8;
    context.frame = &f;
    // The decoder is always handed 15 bytes, so the short instructions are padded with zeros to
    // that length.
    uint8_t buffer[15] = {};
    memcpy(buffer, c.bytes.data(), c.bytes.size());
    f.rip = reinterpret_cast<uintptr_t>(buffer);
    ASSERT_EQ(decode_faulting_instruction(&context), 0);
    EXPECT_EQ(ioio_exit_information(&context), c.information);
  }
}

TEST_F(VcHandler, PortInputKeepsWhatTheInstructionKeeps) {
  fake_cpu().on_port_read = [](uint16_t, uint8_t* v) { return *v = 0x5a, true; };
  exception_register_frame f{};
  f.rax = 0x1122334455667788;
  f.rdx = 0x60;
  run({0xec}, 0x7b, &f, 1);
  // Only AL changes, from 0x88 to 0x5a.
  EXPECT_EQ(f.rax, 0x112233445566775au);
  f.rax = 0x1122334455667788;
  run({0xed}, 0x7b, &f, 1);
  EXPECT_EQ(f.rax, 0xffffffffu);  // 32 bits: the upper half cleared (a 4-byte port nobody models)
  f.rax = 0x1122334455667788;
  // The hypervisor leaves RAX unmarked, so the handler has no input value it may use and ends the
  // guest.
  fake_sev().withheld_fields = {ghcb_rax};
  EXPECT_EXIT(run({0xec}, 0x7b, &f, 1), ExitedWithCode(fake_termination_exit_status), "set 0 code 0\n$");
}

TEST_F(VcHandler, RepOutsbMovesAtMost2032BytesPerException) {
  std::vector<uint8_t> data(5000);
  // 7 is odd, so 256 bytes in a row all differ, and 2032 is not a multiple of 256. A chunk sent
  // twice or from the wrong place would therefore change the output.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  exception_register_frame f{};
  f.rsi = reinterpret_cast<uintptr_t>(data.data());
  f.rcx = 5000;
  f.rdx = 0x80;
  // An advance of 0 means that RIP still points at the instruction: 5000 - 2032 = 2968 bytes are
  // left.
  run({0xf3, 0x6e}, 0x7b, &f, 0);
  EXPECT_EQ(f.rcx, 2968u);
  EXPECT_EQ(f.rsi, reinterpret_cast<uintptr_t>(data.data()) + 2032);
  run({0xf3, 0x6e}, 0x7b, &f, 0);
  // The third round sends the last 5000 - 4064 = 936 bytes and only then steps over the two-byte
  // instruction.
  run({0xf3, 0x6e}, 0x7b, &f, 2);
  EXPECT_EQ(f.rcx, 0u);
  ASSERT_EQ(fake_sev().exits.size(), 3u);
  EXPECT_EQ(fake_sev().exits[0].info2, 2032u);
  EXPECT_EQ(fake_sev().exits[2].info2, 5000u - 4064);
  std::string sent = fake_sev_port_output(0x80);
  EXPECT_EQ(sent, std::string(data.begin(), data.end()));
}

TEST_F(VcHandler, StringsFollowTheDirectionFlag) {
  const uint16_t words[3] = {0x1111, 0x2222, 0x3333};
  exception_register_frame f{};
  // With the direction flag set the transfer starts at the last word and goes down, so RSI ends 3
  // * 2 = 6 bytes lower and the port sees the words in reverse.
  f.rsi = reinterpret_cast<uintptr_t>(&words[2]);
  f.rcx = 3;
  f.rdx = 0x80;
  f.rflags = 1u << 10;
  run({0x66, 0xf3, 0x6f}, 0x7b, &f, 3);
  EXPECT_EQ(f.rsi, reinterpret_cast<uintptr_t>(&words[2]) - 6);
  std::vector<uint32_t> values;
  for (const fake_port_exchange& e : fake_sev().ports) values.push_back(e.value);
  EXPECT_EQ(values, (std::vector<uint32_t>{0x3333, 0x2222, 0x1111}));

  // Without REP one element, whatever RCX holds, and RIP advances.
  fake_sev().ports.clear();
  f = {};
  f.rsi = reinterpret_cast<uintptr_t>(&words[0]);
  f.rcx = 7;
  f.rdx = 0x80;
  run({0x66, 0x6f}, 0x7b, &f, 2);
  EXPECT_EQ(f.rcx, 7u);
  ASSERT_EQ(fake_sev().ports.size(), 1u);
  EXPECT_EQ(fake_sev().ports[0].value, 0x1111u);

  // INSB fills memory from the port.
  uint8_t in[4] = {};
  f = {};
  // Input goes the other way: the handler copies from the shared buffer to RDI after the call, and
  // RDI moves while RSI is not used.
  f.rdi = reinterpret_cast<uintptr_t>(in);
  f.rcx = 4;
  f.rdx = 0x71;
  fake_cpu().on_port_read = [](uint16_t, uint8_t* v) { return *v = 0xa5, true; };
  run({0xf3, 0x6c}, 0x7b, &f, 2);
  EXPECT_EQ(in[3], 0xa5);
  EXPECT_EQ(f.rdi, reinterpret_cast<uintptr_t>(in) + 4);
}

TEST_F(VcHandler, TimeStamps) {
  fake_sev().tsc = 0x1234567890;
  fake_sev().tsc_aux = 3;
  exception_register_frame f{};
  run({0x0f, 0x31}, 0x6e, &f, 2);
  // The 64-bit count 0x1234567890 is split into EDX = 0x12 and EAX = 0x34567890.
  EXPECT_EQ(f.rax, 0x34567890u);
  EXPECT_EQ(f.rdx, 0x12u);
  run({0x0f, 0x01, 0xf9}, 0x87, &f, 3);
  EXPECT_EQ(f.rcx, 3u);
  // A missing RCX is fatal only for RDTSCP, which returns the TSC_AUX value there.
  fake_sev().withheld_fields = {ghcb_rcx};
  EXPECT_EXIT(run({0x0f, 0x01, 0xf9}, 0x87, &f, 3), ExitedWithCode(fake_termination_exit_status), "set 0 code 0\n$");
  fake_sev().withheld_fields.clear();
  memory_encryption_status |= 1u << 11;  // secure TSC
  EXPECT_EXIT(run({0x0f, 0x31}, 0x6e, &f, 2), ExitedWithCode(fake_termination_exit_status), "set 0 code 0\n$");
}

TEST_F(VcHandler, WhatCannotBeEmulatedEndsTheGuest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t exit_code;
  } cases[] = {
      {"CPUID under the IOIO exit code", {0x0f, 0xa2}, 0x7b},
      {"a port instruction under the CPUID exit code", {0xee}, 0x72},
      {"RDTSC under the RDTSCP exit code", {0x0f, 0x31}, 0x87},
      {"an MSR access", {0x0f, 0x32}, 0x7c},
      {"an intercepted exception", {0x0f, 0xa2}, 0x4e},
      {"bytes that do not decode",
       {0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       0x72},
  };
  // The exit code 0x4e is refused before anything is decoded, although its bytes are a proper
  // CPUID. The MSR access has an exit code that opcode_fits does not know.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exception_register_frame f{};
    EXPECT_EXIT(run(c.bytes, c.exit_code, &f, 0), ExitedWithCode(fake_termination_exit_status),
                "reason set 0 code 0\n$");
  }
}

TEST_F(VcHandler, CpuidThroughTheGhcb) {
  // The table is empty here, so the lookup returns -95 and emulate_cpuid sends the leaf to the
  // hypervisor itself.
  fake_cpuid_set(0x80000008, 0, {0x3030, 0x1, 0x2, 0x3});
  exception_register_frame f{};
  f.rax = 0x80000008;
  run({0x0f, 0xa2}, 0x72, &f, 2);
  EXPECT_EQ(f.rax, 0x3030u);
  EXPECT_EQ(f.rdx, 0x3u);
  const fake_sev_exit& e = fake_sev().exits.back();
  EXPECT_EQ(e.xcr0, 1u);  // CR4.OSXSAVE clear
  // One missing register out of the four is enough to end the guest.
  fake_sev().withheld_fields = {ghcb_rbx};
  EXPECT_EXIT(run({0x0f, 0xa2}, 0x72, &f, 2), ExitedWithCode(fake_termination_exit_status), "set 0 code 0\n$");
}

// CPUID (0xd, 1) without a table consults the feature survey, whose own
// CPUIDs raise nested #VC exceptions on the same GHCB page. The outer
// request must reach the hypervisor intact, and the nesting must end.
TEST_F(VcHandler, NestedExceptionsFromTheFeatureSurvey) {
  fake_cpuid_set(0, 0, {7, 0, 0, 0});
  fake_cpuid_set(7, 0, {0, 0, 1u << 7, 0});  // supervisor shadow stacks: XSS matters
  fake_cpuid_set(0xd, 1, {0xf, 0x340, 0, 0});
  // Bits 11 and 12 of XSS are the user and supervisor shadow stack state. The outer request must
  // carry this value because the size reported for the leaf depends on it.
  fake_cpu().msrs[msr_xss] = 0x1800;
  fake_sev().on_exit = [](const fake_sev_exit&) {};
  exception_register_frame f{};
  f.rax = 0xd;
  f.rcx = 1;
  run({0x0f, 0xa2}, 0x72, &f, 2);
  EXPECT_EQ(f.rax, 0xfu);
  EXPECT_EQ(f.rbx, 0x340u);
  // Depth 2 is the outer exception and one level of nesting: the survey's own CPUIDs do not start
  // another survey.
  EXPECT_EQ(fake_cpu().vc_deepest, 2u);
  EXPECT_TRUE(cpu_features.collected);
  // The nested exits end before the outer request is written, so the outer one is the last
  // recorded.
  const fake_sev_exit& outer = fake_sev().exits.back();
  EXPECT_EQ(outer.rax, 0xdu);
  EXPECT_EQ(outer.rcx, 1u);
  EXPECT_EQ(outer.xss, 0x1800u);
  EXPECT_EQ(outer.exit_code, 0x72u);
  // RAX, RCX, XCR0 and XSS set by the outer request, nothing else.
  EXPECT_EQ(outer.valid[0], uint64_t{1} << 0x3f | uint64_t{1} << 0x28);
  // Bits from 64 up are in the second word, hence the subtraction. The three bits from 0x72 are
  // the exit code and its two information words; a further bit would be a field left over from a
  // nested request.
  EXPECT_EQ(outer.valid[1], (uint64_t{1} << (0x61 - 64)) | (uint64_t{7} << (0x72 - 64)) | (uint64_t{1} << (0x7d - 64)));
}

}  // namespace

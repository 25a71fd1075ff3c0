/*
 * Emulates the instructions that raise #VC in an SEV-ES guest: a handler checks that the exit code
 * and the bytes at RIP agree, gets the result, writes it into the saved register frame and moves
 * RIP on. CPUID is looked up in the table copy first, and the whole answer comes from the
 * hypervisor only when that table is empty. The callback given to the lookup decides whether
 * questions travel by MSR or through the GHCB page. That page is shared by nested exceptions, so
 * nothing that can raise #VC may run between filling in a request and reading its answer. Failures
 * end the guest instead of returning.
 */
#include "vc_exception.h"

#include "cpu_features.h"
#include "ghcb_protocol.h"
#include "hardware.h"
#include "memory_routines.h"
#include "sev_guest.h"

namespace {

// Callers treat this one differently from the other two: it sends them to the hypervisor for the
// whole leaf, while the others end the guest.
constexpr int error_no_table = -95;
constexpr int error_invalid = -22;
constexpr int error_wrong_code = -5;
constexpr uint32_t ioio_in = 1u << 0, ioio_string = 1u << 2, ioio_rep = 1u << 3;
// The segment field starts at bit 10 and DS is segment number 3. INS leaves the field 0, which is
// ES.
constexpr uint32_t ioio_segment_ds = 3u << 10;
// CPUID 7.0 ECX bit 7: supervisor shadow stacks, whose state XSS holds.
constexpr unsigned cpu_feature_shadow_stack = 16 * 32 + 7;

[[noreturn]] void cannot_emulate() {
  request_guest_termination(termination_set_general, termination_general_unhandled_vc);
}

// XGETBV raises #UD while CR4.OSXSAVE is clear, so CR4 is tested first. The fallback 1 is the x87
// bit, which is always set in XCR0.
uint64_t enabled_xfeatures() { return (hw_read_cr4() & cr4_osxsave) ? hw_xgetbv(0) : 1; }

// Tells two kinds of table miss apart: a leaf inside one of the three ranges reads as zeros but
// still gets the per-leaf corrections, one outside them reads as plain zeros.
bool in_range(uint32_t leaf) {
  if (leaf <= cpuid_standard_max) return true;
  if (leaf >= 0x40000000 && leaf <= cpuid_hypervisor_max) return true;
  return leaf >= 0x80000000 && leaf <= cpuid_extended_max;
}

// The XSAVE area size of leaf 0xd subleaf 0 or 1 from the table's
// per-feature entries.
int xsave_size(cpuid_leaf_request* request) {
  uint64_t xfeatures = enabled_xfeatures();
  bool compacted = false;
  if (request->subleaf == 1) {
    // EAX already holds the table's answer for subleaf 1 here. XSAVES also saves supervisor state,
    // so the features enabled in XSS count towards the size.
    if (request->eax & (1u << 3)) {  // XSAVES
      xfeatures |= hw_read_msr(msr_xss);
      compacted = true;
    } else if (request->eax & (1u << 1)) {  // XSAVEC
      compacted = true;
    } else {
      return error_invalid;
    }
  }
  // 0x240 is the 512-byte legacy area plus the 64-byte header. Features 0 and 1 live in the legacy
  // area, which is why only subleaves from 2 up are added.
  uint64_t size = 0x240, counted = 0;
  for (uint32_t i = 0; i < cpuid_table_copy.count && i < snp_cpuid_table_entries; ++i) {
    const snp_cpuid_entry& e = cpuid_table_copy.entries[i];
    // The upper bound also keeps the shift below within 64 bits.
    if (e.function != 0xd || e.subleaf < 2 || e.subleaf > 63) continue;
    const uint64_t bit = uint64_t{1} << e.subleaf;
    // Without the counted mask a duplicate table entry would be added twice to the compacted size.
    if (!(xfeatures & bit) || (counted & bit)) continue;
    counted |= bit;
    // The compacted format packs the enabled features, so their sizes add up. The standard format
    // gives each a fixed offset in EBX, so the furthest end decides: offset 576 and size 256 give
    // 832.
    if (compacted)
      size += e.eax;
    else if (uint64_t{e.ebx} + e.eax > size)
      size = uint64_t{e.ebx} + e.eax;
  }
  // Every enabled feature above bit 1 must have had an entry, or the reported size would be too
  // small for the state saved. XCR0 = 7 therefore requires counted = 4.
  if (counted != (xfeatures & ~uint64_t{3}) || size == 0) return error_invalid;
  request->ebx = static_cast<uint32_t>(size);
  return 0;
}

struct ghcb_cpuid_context {
  ghcb_block* ghcb;
  emulation_context* emulation;
};

// The caller must have checked the valid bits of these fields first; nothing is checked here.
void copy_registers_from_ghcb(exception_register_frame* frame, const ghcb_block* ghcb, bool with_rbx) {
  frame->rax = ghcb_get(ghcb, ghcb_rax);
  if (with_rbx) frame->rbx = ghcb_get(ghcb, ghcb_rbx);
  frame->rcx = ghcb_get(ghcb, ghcb_rcx);
  frame->rdx = ghcb_get(ghcb, ghcb_rdx);
}

void emulate_cpuid(emulation_context* context, ghcb_block* ghcb) {
  exception_register_frame* frame = context->frame;
  // CPUID takes its inputs from EAX and ECX, so the upper halves of RAX and RCX are dropped.
  cpuid_leaf_request request{static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx), 0, 0, 0, 0};
  ghcb_cpuid_context callback_context{ghcb, context};
  const int result = lookup_cpuid_table(cpuid_via_ghcb, &callback_context, &request);
  if (result == 0) {
    frame->rax = request.eax;
    frame->rbx = request.ebx;
    frame->rcx = request.ecx;
    frame->rdx = request.edx;
    return;
  }
  if (result != error_no_table) cannot_emulate();
  // Decide about XSS before any GHCB field is written: the feature survey
  // may run its own CPUIDs here, each a nested #VC that uses the page.
  const bool with_xss = frame->rax == 0xd && frame->rcx == 1 && cpu_feature_present(cpu_feature_shadow_stack);
  const uint64_t xss = with_xss ? hw_read_msr(msr_xss) : 0;
  const uint64_t xcr0 = enabled_xfeatures();
  // The lookup and the feature survey may have left fields of their own on the page, so the
  // request starts again from a cleared one.
  ghcb_clear_request(ghcb);
  ghcb_set(ghcb, ghcb_rax, frame->rax);
  ghcb_set(ghcb, ghcb_rcx, frame->rcx);
  ghcb_set(ghcb, ghcb_xcr0, xcr0);
  if (with_xss) ghcb_set(ghcb, ghcb_xss, xss);
  if (ghcb_hypervisor_call(ghcb, exit_code_cpuid, 0, 0)) cannot_emulate();
  if (!ghcb_is_valid(ghcb, ghcb_rax) || !ghcb_is_valid(ghcb, ghcb_rbx) || !ghcb_is_valid(ghcb, ghcb_rcx) ||
      !ghcb_is_valid(ghcb, ghcb_rdx))
    cannot_emulate();
  copy_registers_from_ghcb(frame, ghcb, true);
}

void emulate_tsc(emulation_context* context, ghcb_block* ghcb, uint64_t exit_code) {
  // With secure TSC the hypervisor must not supply the time.
  if (memory_encryption_status & sev_status_secure_tsc) cannot_emulate();
  if (ghcb_hypervisor_call(ghcb, exit_code, 0, 0)) cannot_emulate();
  const bool rdtscp = exit_code == exit_code_rdtscp;
  // RCX is demanded only for RDTSCP. RDTSC does not change it, so the frame's value stays.
  if (!ghcb_is_valid(ghcb, ghcb_rax) || !ghcb_is_valid(ghcb, ghcb_rdx) || (rdtscp && !ghcb_is_valid(ghcb, ghcb_rcx)))
    cannot_emulate();
  exception_register_frame* frame = context->frame;
  frame->rax = ghcb_get(ghcb, ghcb_rax);
  frame->rdx = ghcb_get(ghcb, ghcb_rdx);
  if (rdtscp) frame->rcx = ghcb_get(ghcb, ghcb_rcx);
}

// Returns whether RIP is to be advanced (not while a REP string
// instruction still has elements left).
bool emulate_port_io(emulation_context* context, ghcb_block* ghcb) {
  exception_register_frame* frame = context->frame;
  const uint64_t info = ioio_exit_information(context);
  const uint64_t size = (info >> 4) & 7;  // 1, 2 or 4 bytes
  if (info & ioio_string) {
    const bool rep = info & ioio_rep;
    uint64_t count = 1;
    // Limits one round to what the shared buffer holds: with 2032 bytes that is 2032 byte elements
    // or 1016 words.
    if (rep) count = frame->rcx < ghcb_shared_buffer_size / size ? frame->rcx : ghcb_shared_buffer_size / size;
    const bool down = frame->rflags & (1u << 10);
    uint8_t* shared = ghcb->bytes + ghcb_shared_buffer;
    const bool in = info & ioio_in;
    // The hypervisor cannot read the guest's encrypted memory, so output is copied to the shared
    // page before the call and input is copied out after it. Elements lie in the buffer in
    // transfer order, even when the direction flag makes the memory address fall.
    if (!in) {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = down ? frame->rsi - i * size : frame->rsi + i * size;
        memory_copy(shared + i * size, reinterpret_cast<const void*>(static_cast<uintptr_t>(from)), size);
      }
    }
    ghcb_set(ghcb, ghcb_scratch, reinterpret_cast<uintptr_t>(shared));
    if (ghcb_hypervisor_call(ghcb, exit_code_ioio, info, count)) cannot_emulate();
    if (in) {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t to = down ? frame->rdi - i * size : frame->rdi + i * size;
        memory_copy(reinterpret_cast<void*>(static_cast<uintptr_t>(to)), shared + i * size, size);
      }
    }
    // The pointer and RCX move only by what was transferred, so the re-executed instruction
    // carries on where this round stopped.
    uint64_t& pointer = in ? frame->rdi : frame->rsi;
    pointer = down ? pointer - count * size : pointer + count * size;
    if (rep) {
      frame->rcx -= count;
      if (frame->rcx) return false;
    }
    return true;
  }
  const uint64_t mask = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
  const bool in = info & ioio_in;
  // Only the bytes the instruction outputs are put on the shared page; for OUT DX, AL that is the
  // low 8 bits of RAX.
  ghcb_set(ghcb, ghcb_rax, in ? 0 : frame->rax & mask);
  if (ghcb_hypervisor_call(ghcb, exit_code_ioio, info, 0)) cannot_emulate();
  if (in) {
    if (!ghcb_is_valid(ghcb, ghcb_rax)) cannot_emulate();
    const uint64_t value = ghcb_get(ghcb, ghcb_rax) & mask;
    // As the instruction would: 8 and 16 bits keep the rest of RAX, 32
    // bits clear its upper half.
    frame->rax = size == 4 ? value : (frame->rax & ~mask) | value;
  }
  return true;
}

// An exit code is accepted only with the instruction it belongs to, so a wrong code cannot make
// one instruction be emulated as another. RDTSCP also needs its ModRM byte, because 0x0f 0x01 is
// shared by several instructions.
bool opcode_fits(const decoded_instruction& insn, uint64_t exit_code) {
  const uint8_t b0 = insn.opcode.bytes[0], b1 = insn.opcode.nbytes > 1 ? insn.opcode.bytes[1] : 0;
  switch (exit_code) {
    case exit_code_ioio:
      return insn.opcode.nbytes == 1 &&
             ((b0 >= 0x6c && b0 <= 0x6f) || (b0 >= 0xe4 && b0 <= 0xe7) || (b0 >= 0xec && b0 <= 0xef));
    case exit_code_cpuid: return insn.opcode.nbytes == 2 && b0 == 0x0f && b1 == 0xa2;
    case exit_code_rdtsc: return insn.opcode.nbytes == 2 && b0 == 0x0f && b1 == 0x31;
    case exit_code_rdtscp:
      return insn.opcode.nbytes == 2 && b0 == 0x0f && b1 == 0x01 && insn.modrm.nbytes && insn.modrm.bytes[0] == 0xf9;
    default: return false;
  }
}

// What a hypervisor must never hide from an SEV guest: the memory-
// encryption leaf and its SEV bit.
void check_sev_leaves(const cpuid_leaf_request& request) {
  if (request.function == 0x80000000 && request.eax < 0x8000001f) cannot_emulate();
  if (request.function == 0x8000001f && !(request.eax & (1u << 1))) cannot_emulate();
}

}  // namespace

// For a leaf not listed here the table lookup ignores the subleaf and the MSR protocol accepts any
// value of it.
bool cpuid_leaf_is_indexed(uint32_t leaf) {
  switch (leaf) {
    case 0x4:
    case 0x7:
    case 0xb:
    case 0xd:
    case 0xf:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x17:
    case 0x18:
    case 0x1d:
    case 0x1e:
    case 0x1f:
    case 0x24:
    case 0x8000001d: return true;
    default: return false;
  }
}

int ghcb_msr_cpuid(cpuid_leaf_request* request) {
  // The MSR request has room for the leaf and a register number but none for a subleaf, so another
  // subleaf would silently get the answer for 0.
  if (cpuid_leaf_is_indexed(request->function) && request->subleaf) return error_invalid;
  uint32_t* registers[4] = {&request->eax, &request->ebx, &request->ecx, &request->edx};
  for (uint64_t r = 0; r < 4; ++r) {
    // The leaf goes in the upper half, the register number in bits 30 and 31 and the request code
    // in the low bits. Leaf 0x80000000 with r = 1 gives 0x8000000040000004.
    const uint64_t response = ghcb_msr_exchange(uint64_t{request->function} << 32 | r << 30 | ghcb_msr_cpuid_request);
    if ((response & ghcb_msr_code_mask) != ghcb_msr_cpuid_response) return error_wrong_code;
    *registers[r] = static_cast<uint32_t>(response >> 32);
  }
  return 0;
}

int lookup_cpuid_table(cpuid_hypervisor_callback callback, void* context, cpuid_leaf_request* request) {
  const uint32_t count = cpuid_table_copy.count;
  if (count == 0) return error_no_table;
  const uint32_t leaf = request->function;
  const bool indexed = cpuid_leaf_is_indexed(leaf);
  bool hit = false;
  for (uint32_t i = 0; i < count && i < snp_cpuid_table_entries && !hit; ++i) {
    const snp_cpuid_entry& e = cpuid_table_copy.entries[i];
    if (e.function != leaf || (indexed && e.subleaf != request->subleaf)) continue;
    // Leaf 0xd may have several entries for different XCR0 and XSS values. Only one with xcr0_in 1
    // or 3 and xss_in 0 is taken, and xsave_size then works out EBX for the state really enabled.
    if (leaf == 0xd && (e.subleaf == 0 || e.subleaf == 1) && ((e.xcr0_in & ~uint64_t{2}) != 1 || e.xss_in != 0))
      continue;
    request->eax = e.eax;
    request->ebx = e.ebx;
    request->ecx = e.ecx;
    request->edx = e.edx;
    hit = true;
  }
  if (!hit) {
    request->eax = request->ebx = request->ecx = request->edx = 0;
    if (!in_range(leaf)) return 0;
  }

  // The callback gets a copy, so that only the bits picked out below can replace the table's
  // values.
  cpuid_leaf_request hypervisor = *request;
  switch (leaf) {
    case 1:
      callback(context, &hypervisor);
      // The top byte of EBX is the APIC id of the current processor, which a table shared by all
      // processors cannot hold.
      request->ebx = (request->ebx & 0x00ffffff) | (hypervisor.ebx & 0xff000000);
      request->edx = (request->edx & ~(1u << 9)) | (hypervisor.edx & (1u << 9));
      if (hw_read_cr4() & cr4_osxsave) request->ecx |= 1u << 27;
      break;
    case 7:
      if (hw_read_cr4() & cr4_pke)
        request->ecx |= 1u << 4;
      else
        request->ecx &= ~(1u << 4);
      break;
    case 0xb:
      // Subleaf 0 is the only one that the MSR protocol can ask for, and EDX, the x2APIC id, is
      // the same for every subleaf.
      hypervisor.subleaf = 0;
      callback(context, &hypervisor);
      request->edx = hypervisor.edx;
      break;
    case 0xd:
      if (request->subleaf == 0 || request->subleaf == 1) {
        const int result = xsave_size(request);
        if (result) return result;
      }
      break;
    case 0x8000001e:
      callback(context, &hypervisor);
      request->eax = hypervisor.eax;
      request->ebx = (request->ebx & ~0xffu) | (hypervisor.ebx & 0xff);
      request->ecx = (request->ecx & ~0xffu) | (hypervisor.ecx & 0xff);
      break;
    default: break;
  }
  return 0;
}

void cpuid_via_msr_or_terminate(void*, cpuid_leaf_request* request) {
  if (ghcb_msr_cpuid(request)) request_guest_termination(termination_set_boot, termination_cpuid_request);
}

void cpuid_via_ghcb(void* context, cpuid_leaf_request* request) {
  ghcb_block* ghcb = static_cast<ghcb_cpuid_context*>(context)->ghcb;
  ghcb_clear_request(ghcb);
  ghcb_set(ghcb, ghcb_rax, request->function);
  ghcb_set(ghcb, ghcb_rcx, request->subleaf);
  ghcb_set(ghcb, ghcb_xcr0, enabled_xfeatures());
  // All four registers must be marked valid, so a value the hypervisor did not supply is never
  // taken for an answer.
  if (ghcb_hypervisor_call(ghcb, exit_code_cpuid, 0, 0) || !ghcb_is_valid(ghcb, ghcb_rax) ||
      !ghcb_is_valid(ghcb, ghcb_rbx) || !ghcb_is_valid(ghcb, ghcb_rcx) || !ghcb_is_valid(ghcb, ghcb_rdx))
    request_guest_termination(termination_set_boot, termination_cpuid_request);
  request->eax = static_cast<uint32_t>(ghcb_get(ghcb, ghcb_rax));
  request->ebx = static_cast<uint32_t>(ghcb_get(ghcb, ghcb_rbx));
  request->ecx = static_cast<uint32_t>(ghcb_get(ghcb, ghcb_rcx));
  request->edx = static_cast<uint32_t>(ghcb_get(ghcb, ghcb_rdx));
}

int decode_faulting_instruction(emulation_context* context) {
  uint8_t buffer[15];
  // 15 bytes is the longest x86 instruction. The copy has this length even for a short
  // instruction, so the bytes after it must be readable too.
  memory_copy(buffer, reinterpret_cast<const void*>(static_cast<uintptr_t>(context->frame->rip)), sizeof buffer);
  return decode_instruction(&context->instruction, buffer, sizeof buffer, decode_mode_64) ? 3 : 0;
}

uint64_t ioio_exit_information(const emulation_context* context) {
  const decoded_instruction& insn = context->instruction;
  const uint8_t op = insn.opcode.bytes[0];
  uint64_t info = 0;
  // Opcodes 0xe4 to 0xe7 carry an 8-bit port number; the others use DX, the low 16 bits of RDX.
  const uint64_t port = (op >= 0xe4 && op <= 0xe7) ? insn.immediate.bytes[0] : (context->frame->rdx & 0xffff);
  info |= port << 16;
  if (op == 0x6c || op == 0x6d || op == 0xe4 || op == 0xe5 || op == 0xec || op == 0xed) info |= ioio_in;
  if (op >= 0x6c && op <= 0x6f) {
    info |= ioio_string;
    if (op >= 0x6e) info |= ioio_segment_ds;
  }
  // An even opcode is the byte form. Bits 4, 5 and 6 stand for 1, 2 and 4 bytes, so
  // emulate_port_io can shift the field down and use it directly as the size.
  if (!(op & 1))
    info |= 1u << 4;
  else if (insn.operand_size == 2)
    info |= 1u << 5;
  else
    info |= 1u << 6;
  if (insn.address_size == 2)
    info |= 1u << 7;
  else if (insn.address_size == 4)
    info |= 1u << 8;
  else
    info |= 1u << 9;
  for (int i = 0; i < 4; ++i)
    if (insn.prefixes.bytes[i] == 0xf2 || insn.prefixes.bytes[i] == 0xf3) info |= ioio_rep;
  return info;
}

void handle_vc_exception_early(exception_register_frame* frame, uint64_t exit_code) {
  const auto* code = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(frame->rip));
  // No decoder is used here: only the two bytes of an unprefixed CPUID are accepted, which is why
  // RIP can move by a fixed 2 below.
  if (exit_code != exit_code_cpuid || code[0] != 0x0f || code[1] != 0xa2) cannot_emulate();
  cpuid_leaf_request request{static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx), 0, 0, 0, 0};
  int result = lookup_cpuid_table(cpuid_via_msr_or_terminate, nullptr, &request);
  if (result == error_no_table) result = ghcb_msr_cpuid(&request);
  if (result) cannot_emulate();
  frame->rax = request.eax;
  frame->rbx = request.ebx;
  frame->rcx = request.ecx;
  frame->rdx = request.edx;
  check_sev_leaves(request);
  frame->rip += 2;
}

void handle_vc_exception(exception_register_frame* frame, uint64_t exit_code) {
  // The page is set up on the first exception that needs it and kept for later ones.
  if (!active_ghcb && !setup_ghcb_page()) cannot_emulate();
  ghcb_block* ghcb = active_ghcb;
  ghcb_clear_request(ghcb);
  emulation_context context;
  memory_fill(&context, 0, sizeof context);
  context.frame = frame;

  // These codes are intercepted exceptions, 0x40 plus the vector, so 0x4e is a page fault. RIP
  // need not point at an instruction to emulate.
  if (exit_code >= 0x40 && exit_code <= 0x5f) cannot_emulate();
  if (decode_faulting_instruction(&context)) cannot_emulate();
  if (!opcode_fits(context.instruction, exit_code)) cannot_emulate();

  bool advance = true;
  switch (exit_code) {
    case exit_code_cpuid: emulate_cpuid(&context, ghcb); break;
    case exit_code_rdtsc:
    case exit_code_rdtscp: emulate_tsc(&context, ghcb, exit_code); break;
    case exit_code_ioio: advance = emulate_port_io(&context, ghcb); break;
    default: cannot_emulate();
  }
  // The decoded length includes prefixes. RIP stays put while a REP string instruction has
  // elements left, so it runs again and raises the next #VC.
  if (advance) frame->rip += context.instruction.length;
}

// The checks of a normal-world task: the address policy and its register-0
// tracking, the handle registers, the jumps, the metadata conversions with
// their port table, the status record, and the front end's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cmdq_fixture.h"
#include "htee_api.h"

namespace cmdq_test {
namespace {

struct Verdict {
  const char *name;
  std::vector<uint64_t> body;  // the stream before the driver's end of command and jump
  int32_t expected;            // of the checks of the whole stream
  uint32_t meta_index = 0xFFFFFFFF;  // one metadata entry for this instruction
  uint32_t meta_type = 0;
};

std::unique_ptr<cmdq_iwc_message> message_of(const Verdict &v) {
  auto m = std::make_unique<cmdq_iwc_message>();
  memset(m.get(), 0, sizeof *m);
  std::vector<uint64_t> s = v.body;
  s.push_back(Eoc);
  s.push_back(Driver_jump);
  m->command_size = uint32_t(s.size() * 8);
  memcpy(m->command, s.data(), s.size() * 8);
  if (v.meta_index != 0xFFFFFFFF) {
    m->metadata_count = 1;
    m->metadata[0].instr_index = v.meta_index;
    m->metadata[0].type = v.meta_type;
  }
  return m;
}

int32_t verify_all(const cmdq_iwc_message &m, uint64_t *needed) {
  uint32_t spr = 0;
  bool known = true;
  for (uint32_t off = 0; off < m.command_size; off += 8) {
    uint64_t i;
    memcpy(&i, m.command + off, 8);
    int32_t r = cmdq_tl_verify_instruction_security(&m, off / 8, i, needed, &spr, &known);
    if (r) return r;
  }
  return 0;
}

constexpr uint64_t assign0(uint32_t v) { return insn(0xA0, 0x80, 0, v); }

TEST(CmdqChecks, InstructionVerdicts) {
  Cmdq_log_capture log;
  const Verdict cases[] = {
      {"subsys 1 anywhere", {insn(0x90, 1, 0x1234, 5)}, 0},
      {"subsys 0 outside the policy", {insn(0x90, 0, 0x0004, 5)}, CMDQ_ERR_POLICY},
      {"register write, allowed page", {assign0(0x1B001004), insn(0x90, 0x80, 0, 5)}, 0},
      {"register write, other page", {assign0(0x1B002000), insn(0x90, 0x80, 0, 5)}, CMDQ_ERR_POLICY},
      {"register write with arg_a", {assign0(0x1B001004), insn(0x90, 0x80, 4, 5)}, CMDQ_ERR_POLICY},
      {"register 1 plus 1", {0xA0C1000100010001ull}, 0},
      {"other arithmetic", {0xA0C1000100010002ull}, CMDQ_ERR_LOGIC},
      {"display handle register, small value", {insn(0x90, 1, 0x6F00, 0xFFFF)}, 0},
      {"display handle register without metadata", {insn(0x90, 1, 0x6F00, 0x10000)}, CMDQ_ERR_HANDLE},
      {"display handle register with metadata", {insn(0x90, 1, 0x6F00, 0x10000)}, 0, 0, 0},
      {"display handle register, normal IOMMU metadata", {insn(0x90, 1, 0x6F00, 0x10000)}, CMDQ_ERR_HANDLE, 0, 2},
      // The register-0 form is held against the policy too.
      {"register-0 form outside the policy", {assign0(0x1300), insn(0x90, 0, 0x0102, 5)}, CMDQ_ERR_POLICY},
      {"register-0 form, display base", {assign0(0x1400), insn(0x90, 0, 0x0102, 5)}, 0},
      {"register-0 form, allowed page", {assign0(0x1B00), insn(0x90, 0, 0x1002, 5)}, 0},
      // Register 0 is known to the checks only through assigns.
      {"store through register 5", {assign0(0x1B001000), insn(0x04, 0xC5, 0, 5)}, CMDQ_ERR_POLICY},
      {"store through register 0", {assign0(0x1B001000), insn(0x04, 0xC0, 0, 5)}, 0},
      {"read into register 0, then a register write", {assign0(0x1B001000), insn(0x80, 0x80, 0, 0x01020000),
                                                       insn(0x90, 0x80, 0, 5)}, CMDQ_ERR_POLICY},
      {"move into register 0, then a register write", {insn(0x02, 0x80, 0, 0x1B001000), insn(0x90, 0x80, 0, 5)},
       CMDQ_ERR_POLICY},
      {"mask form keeps register 0", {assign0(0x1400), insn(0x02, 0, 0, 0xFFFF0000), insn(0x91, 0, 0x0102, 5)}, 0},
      // Jumps stay in the stream copied in place.
      {"relative jump back", {insn(0x90, 1, 0, 0), insn(0x10, 0, 0, uint32_t(-1))}, 0},
      {"relative jump to the end", {insn(0x10, 0, 0, 1)}, CMDQ_ERR_JUMP},
      {"relative jump before the start", {insn(0x10, 0, 0, uint32_t(-1))}, CMDQ_ERR_JUMP},
      {"absolute jump", {insn(0x10, 0, 1, 0x08000000)}, CMDQ_ERR_JUMP},
      {"conditional jump through a register", {insn(0xB0, 0x80, 0, 0)}, CMDQ_ERR_JUMP},
  };
  for (const Verdict &v : cases) {
    auto m = message_of(v);
    uint64_t needed = 0;
    EXPECT_EQ(verify_all(*m, &needed), v.expected) << v.name;
  }
  // The handle register needs engine 7.
  auto m = message_of(cases[9]);
  uint64_t needed = 0;
  ASSERT_EQ(verify_all(*m, &needed), 0);
  EXPECT_EQ(needed, 1ull << 7);
}

TEST(CmdqChecks, StatusRecordKeepsTheFirstError) {
  struct Step {
    uint32_t step;
    int32_t status;
    uint32_t arg;
  };
  struct Case {
    std::vector<Step> steps;
    uint32_t step_word;
    int32_t status;
    uint32_t arg0;
  };
  const Case cases[] = {
      {{{5, 0, 0}, {0, 0, 0}, {6, 0, 0}, {18, 0, 41}}, 18, 0, 41},
      {{{5, 0, 0}, {4, 1401, 31}, {18, 1401, 41}}, (4u << 16) + 18, 1401, 31},
      {{{5, 0, 0}, {1, -1502, 0}, {18, -1502, 41}}, (1u << 16) + 18, -1502, 0},
      {{{7, 0, 9}, {8, -1100, 1}, {10, -1100, 2}, {18, -1100, 41}}, (8u << 16) + 18, -1100, 1},
  };
  for (const Case &c : cases) {
    cmdq_sec_status s{};
    for (const Step &st : c.steps) cmdq_sec_status_record(&s, st.step, st.status, st.arg);
    EXPECT_EQ(s.step, c.step_word);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.args[0], c.arg0);
  }
}

TEST(CmdqChecks, MetadataConversionsAndPortTable) {
  Platform p;
  Cmdq_log_capture log;
  uint32_t h = p.add_secure(0x1000, 0x1000);
  uint32_t zero = h + 1;
  p.objs[zero] = {p.secure.data(), 16, 0, false};  // a buffer the kernel reports at address 0
  struct Case {
    uint32_t type;
    uint32_t handle;
    int32_t expected;
  };
  const Case cases[] = {{0, h, 0}, {1, h, CMDQ_ERR_MVA}, {3, h, CMDQ_ERR_MVA}, {2, h, CMDQ_ERR_NMVA},
                        {4, h, CMDQ_ERR_META_TYPE}, {0, zero, CMDQ_ERR_NO_ADDRESS}, {0, 999, CMDQ_ERR_FAULT}};
  for (const Case &c : cases) {
    cmdq_addr_metadata md{};
    md.type = c.type;
    md.base_handle = c.handle;
    md.port = 3;
    uint32_t out[30] = {}, len = 0;
    cmdq_port_sec table[30];
    cmdq_sec_status st{};
    EXPECT_EQ(cmdq_tl_setup_sec_buffer(&md, 1, out, 0, table, &len, &st), c.expected) << c.type;
    if (c.expected == 0) {
      EXPECT_EQ(out[0], uint32_t(Secure_pa + 0x1000));
    }
  }
  // Consecutive entries of one port share a row of the port table.
  for (auto ports : {std::vector<uint32_t>{5, 5}, std::vector<uint32_t>{5, 6, 5}}) {
    cmdq_addr_metadata md[3]{};
    for (size_t i = 0; i < ports.size(); ++i) md[i] = {uint32_t(i), 0, h, 0, 0, 0, ports[i], 0, 0, {}};
    uint32_t out[30], len = 0;
    cmdq_port_sec table[30];
    cmdq_sec_status st{};
    ASSERT_EQ(cmdq_tl_setup_sec_buffer(md, uint32_t(ports.size()), out, 0, table, &len, &st), 0);
    EXPECT_EQ(len, ports.size() == 2 ? 1u : 3u);
  }
  // More than 30 entries: nothing is read.
  size_t before = p.ioctls.size();
  cmdq_addr_metadata md[31]{};
  uint32_t out[31], len = 0;
  cmdq_port_sec table[30];
  cmdq_sec_status st{};
  EXPECT_EQ(cmdq_tl_setup_sec_buffer(md, 31, out, 0, table, &len, &st), CMDQ_ERR_METADATA_COUNT);
  EXPECT_EQ(p.ioctls.size(), before);
  EXPECT_EQ(st.step, 4u);
  EXPECT_EQ(st.args[0], 31u);
}

TEST(CmdqChecks, SecureIoRefusedBeforeTheKernel) {
  Platform p;
  Driver d(p);
  uint32_t v = 0;
  EXPECT_EQ(HTEE_SECIO_WRITE(1, 0x1F000, 1), TZ_RESULT_ERROR_BAD_FORMAT);
  EXPECT_EQ(HTEE_SECIO_WRITE(1, 0x102, 1), TZ_RESULT_ERROR_BAD_FORMAT);
  EXPECT_EQ(HTEE_SECIO_WRITE(48, 0x100, 1), TZ_RESULT_ERROR_ACCESS_CONFLICT);
  EXPECT_EQ(HTEE_SECIO_READ(0, 0x100, &v), TZ_RESULT_ERROR_ACCESS_CONFLICT);
  EXPECT_EQ(HTEE_SECIO_READ(1, 0x100, nullptr), TZ_RESULT_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(p.secio_calls, 0u);
  EXPECT_EQ(HTEE_SECIO_WRITE(1, 0x1EFFC, 1), TZ_RESULT_ERROR_GENERIC) << "the model has no register there";
  EXPECT_EQ(p.secio_calls, 1u);
}

TEST(CmdqChecks, FrontEndRefusals) {
  Platform p;
  Cmdq_log_capture log;
  Driver d(p);
  d.msg().response = 0;
  // Smaller than the client says: no response is written.
  vq_param params[4]{};
  params[0].value = {d.msg_handle, CMDQ_IWC_MESSAGE_BYTES + 1};
  d.msg().response = 0x55;
  EXPECT_EQ(uint32_t(vq_cmdq_handler(1, TZCMD_CMDQ_SUBMIT_TASK, 0, params)), TZ_RESULT_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(d.msg().response, 0x55);
  // Smaller than the layout, whatever the client says.
  uint32_t small = p.add_shared(d.msg_buf.data(), 0x100);
  params[0].value = {small, 0x10};
  EXPECT_EQ(uint32_t(vq_cmdq_handler(1, TZCMD_CMDQ_SUBMIT_TASK, 0, params)), TZ_RESULT_ERROR_BAD_PARAMETERS);
  params[0].value = {77, 0x10};
  EXPECT_EQ(uint32_t(vq_cmdq_handler(1, TZCMD_CMDQ_SUBMIT_TASK, 0, params)), TZ_RESULT_ERROR_GENERIC);
  // Any other command: 0 in the response.
  EXPECT_EQ(d.command(2), 0);
  // An extension message smaller than its layout.
  d.msg().ext_flags = 2;
  d.ex_handle = p.add_shared(d.msg_buf.data(), 0x1000);
  EXPECT_EQ(uint32_t(d.submit()), TZ_RESULT_ERROR_BAD_PARAMETERS);
  d.msg().ext_flags = 4;
  d.ex2_handle = p.add_shared(d.msg_buf.data(), 100);
  EXPECT_EQ(uint32_t(d.submit()), TZ_RESULT_ERROR_BAD_PARAMETERS);
  // A cookie page smaller than its layout.
  d.msg().ext_flags = 0;
  d.page_handle = p.add_shared(d.page(), 700, d.page_pa);
  EXPECT_EQ(uint32_t(d.setup()), TZ_RESULT_ERROR_BAD_PARAMETERS);
}

}  // namespace
}  // namespace cmdq_test

// The DER walk on small hand-made objects: the modes, the mismatches that
// still move the cursor, and the malformed objects that end the walk.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_sys.h"
#include "ha_fixture.h"
#include "seclib_asn1.h"

namespace {

using hafx::Bytes;
using namespace seclib;

// The walk's cursor is a global pointer into the buffer given to asn1_begin, so the fixture keeps
// its own copy in der. start() replaces that copy and sets the cursor anew, which lets one test
// walk several objects.
struct Walk : ::testing::Test {
  fwk::test::Fake_sys sys;  // takes the log lines
  Bytes der;
  void start(const Bytes &b) {
    der = b;
    asn1_begin(der.data(), uint32_t(der.size()));
  }
  size_t at() const { return size_t(g_cert_cur_pos - der.data()); }
};

// SEQUENCE { INTEGER 5, BIT STRING {AA BB}, SEQUENCE { NULL } }
Bytes sample() {
  // Encodes to 14 bytes: 30 0C at 0, INTEGER 02 01 05 at 2, BIT STRING 03 03 00 AA BB at 5, and 30
  // 02 05 00 at 10. The offsets expected below come from this layout.
  return hafx::seq({hafx::integer(5), hafx::bit_string({0xAA, 0xBB}), hafx::seq({hafx::null_node()})}).encode();
}

TEST_F(Walk, EachModeMovesAsItSays) {
  start(sample());
  asn1_obj o;
  ASSERT_EQ(asn1_get_next_obj(DER_SEQUENCE, &o, 0, WALK_ENTER), 0u);
  EXPECT_EQ(at(), 2u);  // entered
  // The third argument is the wanted content length: 1 for this INTEGER, 3 for the BIT STRING with
  // its unused-bits octet. Passing 0 accepts whatever length is there.
  ASSERT_EQ(asn1_get_next_obj(DER_INTEGER, &o, 1, WALK_ENTER), 0u);
  EXPECT_EQ(at(), 5u);  // a primitive stepped over
  ASSERT_EQ(asn1_get_next_obj(DER_BIT_STRING, &o, 3, WALK_HEADER), 0u);
  EXPECT_EQ(at(), 8u);  // header and the unused-bits octet
  EXPECT_EQ(der[at()], 0xAA);
  start(sample());
  ASSERT_EQ(asn1_get_next_obj(DER_SEQUENCE, &o, 0, WALK_OVER), 0u);
  EXPECT_EQ(at(), der.size());
  EXPECT_EQ(asn1_get_next_obj(DER_SEQUENCE, &o, 0, WALK_OVER), uint32_t(SECLIB_ERR_CERT_END));
  EXPECT_TRUE(sys.logged("[CERT] end of cert, not found:"));
}

TEST_F(Walk, AMismatchIsReportedAndTheCursorStillMoves) {
  start(sample());
  asn1_obj o;
  // The object here is the outer SEQUENCE, so the tag is wrong, yet WALK_ENTER still goes on to
  // its content at 2. The status, not the cursor, tells the caller of the mismatch.
  EXPECT_EQ(asn1_get_next_obj(DER_INTEGER, &o, 0, WALK_ENTER), uint32_t(SECLIB_ERR_CERT_TAG));
  EXPECT_EQ(at(), 2u);
  EXPECT_EQ(asn1_get_next_obj(DER_INTEGER, &o, 2, WALK_ENTER), uint32_t(SECLIB_ERR_CERT_LEN));
  EXPECT_EQ(at(), 5u);
  // Unlike a wrong tag or length, an unknown mode leaves the cursor in place.
  EXPECT_EQ(asn1_get_next_obj(DER_BIT_STRING, &o, 0, 3), uint32_t(SECLIB_ERR_CERT_MODE));
  EXPECT_EQ(at(), 5u);
}

TEST_F(Walk, MalformedObjectsEndTheWalkWhereTheyStand) {
  struct Case {
    const char *what;
    Bytes der;
    uint32_t status;
  } cases[] = {
      {"content past the end", {0x30, 0x05, 0x02, 0x01}, SECLIB_ERR_CERT_END},
      {"long length past the end", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, SECLIB_ERR_CERT_END},
      {"length octets missing", {0x30, 0x82, 0x01}, SECLIB_ERR_CERT_END},
      {"five length octets", {0x30, 0x85, 0, 0, 0, 0, 1, 0}, SECLIB_ERR_CERT_LEN},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, SECLIB_ERR_CERT_LEN},
      {"a lone tag", {0x30}, SECLIB_ERR_CERT_END},
      {"a BIT STRING without its unused-bits octet", {0x03, 0x00}, SECLIB_ERR_CERT_LEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start(c.der);
    asn1_obj o;
    // The wanted tag is taken from the bytes themselves, so no case can fail on the tag; the
    // status comes from reading the length or the content.
    EXPECT_EQ(asn1_get_next_obj(c.der[0], &o, 0, WALK_HEADER), c.status);
    EXPECT_EQ(at(), 0u);
    // A search over it ends instead of spinning.
    EXPECT_EQ(asn1_get_oid(OID_RSA_ENCRYPTION), uint32_t(SECLIB_ERR_OID_NOT_FOUND));
  }
}

TEST_F(Walk, TheIdentifierTableEncodesAsX690) {
  for (uint32_t i = 0; i < OID_COUNT; ++i) {
    SCOPED_TRACE(oid_tbl[i]);
    uint8_t enc[64];
    uint32_t n = asn1_encode_oid(oid_tbl[i], enc);
    EXPECT_EQ(Bytes(enc, enc + n), hafx::oid_content(oid_tbl[i]));
  }
  uint8_t enc[64];
  // Zero means not encodable: a first arc of 3 is beyond the 0 to 2 that X.690 allows, a single
  // arc cannot form the first subidentifier, and x is no digit.
  EXPECT_EQ(asn1_encode_oid("3.1", enc), 0u);
  EXPECT_EQ(asn1_encode_oid("1", enc), 0u);
  EXPECT_EQ(asn1_encode_oid("1.2.x", enc), 0u);
}

TEST_F(Walk, ASearchVisitsEveryObjectInOrderAndResumes) {
  start(hafx::seq({hafx::oid(oid_tbl[5]), hafx::seq({hafx::integer(1), hafx::oid(oid_tbl[6])}),
                   hafx::oid(oid_tbl[5])})
            .encode());
  ASSERT_EQ(asn1_get_oid(6), 0u);  // inside the inner SEQUENCE
  // By default a search restarts at the beginning, so entry 5 is found although it lies before
  // entry 6.
  ASSERT_EQ(asn1_get_oid(5), 0u);
  EXPECT_EQ(at(), 2u + 9u);  // the first one, from the start
  ASSERT_EQ(asn1_get_oid(5, false), 0u);  // the second, on from there
  EXPECT_EQ(at(), der.size());
  EXPECT_EQ(asn1_get_oid(5, false), uint32_t(SECLIB_ERR_OID_NOT_FOUND));
  // Index 15 is refused as no table entry, whereas entry 1 is valid but does not occur in this
  // object.
  EXPECT_EQ(asn1_get_oid(15), uint32_t(SECLIB_ERR_OID_INDEX));
  EXPECT_EQ(asn1_get_oid(1), uint32_t(SECLIB_ERR_OID_NOT_FOUND));
}

TEST_F(Walk, FieldsAreCopiedOnlyWhenTheyFit) {
  struct Case {
    Bytes content;
    uint32_t cap;
    uint32_t status;
    Bytes want;
  } cases[] = {
      {{0x00, 0x80}, 4, 0, {0x80}},         // a sign octet dropped
      {{0x00, 0x7F}, 4, 0, {0x00, 0x7F}},   // kept: the next octet has no top bit
      {{1, 2, 3, 4}, 4, 0, {1, 2, 3, 4}},
      {{1, 2, 3, 4, 5}, 4, SECLIB_ERR_CERT_LEN, {}},
      {{0x00, 0x81, 2, 3, 4}, 4, 0, {0x81, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    Bytes der;
    der.push_back(DER_INTEGER);
    der.push_back(uint8_t(c.content.size()));
    for (uint8_t b : c.content) der.push_back(b);
    start(der);
    asn1_obj o;
    ASSERT_EQ(asn1_get_next_obj(DER_INTEGER, &o, 0, WALK_ENTER), 0u);
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    uint32_t len = 99;
    // The cap applies after the sign octet is dropped: 00 81 02 03 04 has five octets yet fits a
    // cap of 4, while 01 02 03 04 05 does not. The presets 99 and 0xEE show that a refusal leaves
    // both outputs alone.
    EXPECT_EQ(asn1_get_int_string(o, out, &len, c.cap), c.status);
    if (c.status == 0) {
      EXPECT_EQ(Bytes(out, out + len), c.want);
    } else {
      EXPECT_EQ(len, 99u);
      EXPECT_EQ(out[0], 0xEE);  // nothing copied
    }
  }
}

}  // namespace

// Known answers of the secure channel's key agreement SCP_X, computed with
// the openssl command line: RFC 5903's P-256 pair (8.1) as host key (i, gi)
// and card key (r, gr), whose shared secret is girx; fixed challenges; the
// master key, the session keys, a level-1 command on a fresh chain and a
// chain of three level-3 commands (A: 15 data bytes, padded; B: a case 2
// command; C: 16 data bytes, not padded). Used by the card model's tests
// and by the host library's.
#pragma once

namespace scpx {

// RFC 5903, 8.1.
constexpr const char *Host_d = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
constexpr const char *Host_x = "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180";
constexpr const char *Host_y = "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
constexpr const char *Card_d = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
constexpr const char *Card_x = "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63";
constexpr const char *Card_y = "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
constexpr const char *Shared = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

constexpr const char *Host_challenge = "1122334455667788";
constexpr const char *Card_challenge = "a1a2a3a4a5a6a7a8";

// First 16 bytes of SHA-256(Shared || 00000001 || 8810).
constexpr const char *Master_key = "12cebef391845e361b9fe111db5f4b80";
constexpr const char *C_mac_key = "59a4eb7775c78f6fac9081cef915644e";  // constant 06
constexpr const char *Enc_key = "dbdde4bf5ab8fc2429cfc031f004f5dd";    // constant 04

// Level 1, a fresh chain: 80 20 00 00 04 01 02 03 04.
constexpr const char *L1_plain = "8020000004 01020304";
constexpr const char *L1_wrapped = "842000000c 01020304 6dd00cda8cdece86";
constexpr const char *L1_mac = "6dd00cda8cdece868289bdfba302d90f";

// Level 3, one chain.
constexpr const char *A_plain = "802200000f 000102030405060708090a0b0c0d0e";
constexpr const char *A_wrapped = "8422000018 0b95275e8d40291b9427fbffece7e101 d1a29d6663d09543";
constexpr const char *A_mac = "d1a29d6663d095436c1586cd924e4e2a";
constexpr const char *B_plain = "8020000000";
constexpr const char *B_wrapped = "8420000008 81947ebebe542f56 00";
constexpr const char *B_mac = "81947ebebe542f56e42c4214814aa5ee";
constexpr const char *C_plain = "8022000010 101112131415161718191a1b1c1d1e1f";
constexpr const char *C_wrapped = "8422000018 235dd8492b32c5a373e4573d8a309f27 8631c54bea40ca35";
constexpr const char *C_mac = "8631c54bea40ca351b1796fc876322b4";

}  // namespace scpx

// The commands of the test TA "test_se" (01020304-0506-0708-090a-0b0c0d0e0f5e,
// TA_FLAG_ESE): one per operation of libsecelem's IPC layer, and one round
// trip for the sample client.
//
// Handles travel as value parameters {low 32 bits, high 32 bits}. Every
// command answers the layer's result as its own (0xFFFFFFFF when the layer
// could not reach the eSE server, as for a TA launched without
// "ese_client"). Memory outputs get the length the layer reports.
#pragma once

#include <cstdint>

#include "tee_uuid.h"

constexpr TEE_UUID Test_se_uuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x5e}};

// The echo applet of the system's eSE: every command's data comes back with
// 9000.
constexpr uint8_t Test_se_echo_aid[] = {0xF0, 0x57, 0x59, 0x45, 0x43, 0x48, 0x4F};

namespace Test_se_cmd {
constexpr uint32_t Service_open = 1;      // p0 value out: service
constexpr uint32_t Service_close = 2;     // p0 value in: service
constexpr uint32_t Get_readers = 3;       // p0 service; p1 value inout {room} -> {count}; p2 value out: first reader
constexpr uint32_t Reader_prop = 4;       // p0 reader; p1 value out {property bits}
constexpr uint32_t Reader_name = 5;       // p0 reader; p1 memory out
constexpr uint32_t Open_session = 6;      // p0 reader; p1 value out: session
constexpr uint32_t Close_sessions = 7;    // p0 reader
constexpr uint32_t Jcop_reset = 8;        // p0 reader
constexpr uint32_t Session_atr = 9;       // p0 session; p1 memory out
constexpr uint32_t Session_is_closed = 10;  // p0 session
constexpr uint32_t Session_close = 11;    // p0 session
constexpr uint32_t Close_channels = 12;   // p0 session
constexpr uint32_t Open_channel = 13;     // p0 session; p1 value in {logical}; p2 memory in: AID; p3 value out: channel
constexpr uint32_t Channel_close = 14;    // p0 channel
constexpr uint32_t Select_next = 15;      // p0 channel
constexpr uint32_t Select_response = 16;  // p0 channel; p1 memory out
constexpr uint32_t Channel_id = 17;       // p0 channel; p1 memory out
constexpr uint32_t Channel_transmit = 18;  // p0 channel; p1 memory in: command; p2 memory out: response
constexpr uint32_t Direct_transmit = 19;  // p0 memory in: command; p1 memory out: response
// p0 memory out: the ATR; p1 memory in: data; p2 memory out: the echo
// applet's answer to 80 10 00 00 with that data (extended length above 255
// bytes), through a logical channel. Opens and closes everything itself.
constexpr uint32_t Atr_and_echo = 20;

// The secure channel, through the TEE SE API, with the build's host key set
// (se_host_key_private.h) in key objects. Results are the API's.
constexpr uint32_t Secure_open = 21;      // p0 channel; p1 value in {scType, security level}
constexpr uint32_t Secure_transmit = 22;  // p0 channel; p1 memory in: command; p2 memory out: response
constexpr uint32_t Encrypt_data = 23;     // p0 channel; p1 memory in: data; p2 memory out
constexpr uint32_t Secure_close = 24;     // p0 channel
constexpr uint32_t Secure_level = 25;     // p0 channel; p1 value out {level}

// The card library (no secure messaging): each answers the low 32 bits of
// its errorCode (0, 0x8020xxxx, 0x8021xxxx, 0x8030xxxx).
constexpr uint32_t Card_select = 26;      // p0 channel; p1 memory in: AID
constexpr uint32_t Card_get_data = 27;    // p0 channel; p1 value in {tag P1P2, 1: CLA 00}; p2 memory out
// p0 channel; p1 value inout {card element, room} -> {element, entries};
// p2 memory out: the entries (GP211_APPLICATION_DATA, for element 0x10
// GP211_EXECUTABLE_MODULES_DATA)
constexpr uint32_t Card_get_status = 28;
constexpr uint32_t Card_set_status = 29;  // p0 channel; p1 value in {card element, state}; p2 memory in: AID
constexpr uint32_t Card_put_data = 30;    // p0 channel; p1 value in {tag P1P2}; p2 memory in: data

// For the sample client: p0 value in {security level}; p1 memory in: data;
// p2 memory out: the secure applet's answer to the data sent wrapped
// (level 3: 80 22 00 00, which the card deciphers; else 80 20 00 00), on a
// logical channel that it opens and closes itself.
constexpr uint32_t Secure_round_trip = 31;
}  // namespace Test_se_cmd

// The secure applet of the system's eSE.
constexpr uint8_t Test_se_secure_aid[] = {0xF0, 0x53, 0x43, 0x50, 0x58, 0x30, 0x31};

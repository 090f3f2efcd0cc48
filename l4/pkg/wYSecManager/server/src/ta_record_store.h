// The per-TA record store on the secure store's frames: one TA-info frame
// per TA (keyed by its TEE_UUID) with its anti-rollback counter, a flag,
// 24 bytes kept for the caller, a name entry and two bind slots of up to
// 1 KiB each. Every writing operation ends with the secure store's commit,
// so a completed operation is on RPMB; when that commit fails the
// operation reports 1013 and its records stay cached and dirty for the
// next commit.
//
// Each operation works on the store it is given (the process's store in
// the program) and needs it ready: without its frame manager every
// operation answers 4.
#pragma once

#include <cstdint>

#include "secure_store.h"
#include "tee_uuid.h"

// Result codes of the record operations.
namespace Sec_store_err {
constexpr int Ok = 0;
constexpr int Bad_argument = 1;
constexpr int No_frame_manager = 4;  // "load frame manager context failed."
constexpr int No_name_entry = 1000;
constexpr int No_record = 1001;
constexpr int Record_exists = 1002;
constexpr int Cannot_create = 1003;
constexpr int Cannot_release_record = 1005;
constexpr int No_bind_info = 1006;
constexpr int Slot_empty = 1007;
constexpr int Slot_taken = 1008;
constexpr int Cannot_release_bind = 1009;
constexpr int Bind_inconsistent = 1010;
constexpr int No_data_entry = 1011;
constexpr int Data_io = 1013;  // a data entry or the commit could not be written or read
constexpr int Buffer_too_small = 1014;
}  // namespace Sec_store_err

// The stored record of `uuid`: counter, flag, caller bytes and the name
// (when its entry is there and sound). 0, 1, 4, 1001.
int get_ta_info(Secure_store_partition &s, const TEE_UUID *uuid, Sec_ta_info *out);
// Writes counter, flag, caller bytes and name. With `create` a new record
// (1002 when one exists); without it the existing one (1001 when none).
// 0, 1, 4, 1000, 1001, 1002, 1003, 1013.
int update_ta_info(Secure_store_partition &s, const TEE_UUID *uuid, const Sec_ta_info *rec,
                   bool create);
// Frees the name entry, both bind slots with their data, and the record.
// 0, 1, 4, 1001, 1005, 1009, 1013.
int delete_ta_info(Secure_store_partition &s, const TEE_UUID *uuid);
// The data of bind slot 0 or 1: *out_len bytes into buf (capacity cap).
// 0, 1, 4, 1001, 1010, 1014.
int get_ta_bind_data(Secure_store_partition &s, const TEE_UUID *uuid, uint32_t slot, void *buf,
                     uint32_t cap, uint32_t *out_len);
// Writes 1 to 1024 bytes into bind slot 0 or 1; `create` makes the slot's
// bind info and data entry, else both must be there. 0, 1, 4, 1001, 1006,
// 1007, 1008, 1010, 1011, 1013.
int update_ta_bind_data(Secure_store_partition &s, const TEE_UUID *uuid, uint32_t slot,
                        const void *data, uint32_t len, bool create);

// The stored anti-rollback counter; 0 for a TA without a record. -1 for a
// null out; other failures pass get_ta_info's code.
int query_ta_counter(Secure_store_partition &s, const TEE_UUID *uuid, int32_t *counter);
// Raises the stored counter (a first raise makes a record with flag 1 and
// no name). -1 when the stored counter is higher (signed); else
// update_ta_info's code, 1013 when the commit failed.
int update_ta_counter(Secure_store_partition &s, const TEE_UUID *uuid, int32_t counter);

/* The GlobalPlatform TEE Internal API's transient objects, as far as a TA's
 * libraries use them on the host: key objects that hold a secret value
 * (TEE_ATTR_SECRET_VALUE), made, filled, read back and freed by the TA.
 *
 * An object handle names a live object of this process; a handle that
 * names none (null, freed, made up) is refused with
 * TEE_ERROR_BAD_PARAMETERS by every call that returns a result and ignored
 * by the others. A secret value is at most maxObjectSize bits long and is
 * wiped when the object is reset or freed. */
#ifndef TEE_GP_OBJECTS_H
#define TEE_GP_OBJECTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TEE_Result;

typedef struct __TEE_ObjectHandle *TEE_ObjectHandle;

/* Object types that carry a secret value. */
#define TEE_TYPE_AES 0xA0000010u
#define TEE_TYPE_DES 0xA0000011u
#define TEE_TYPE_DES3 0xA0000013u
#define TEE_TYPE_HMAC_SHA256 0xA0000004u
#define TEE_TYPE_GENERIC_SECRET 0xA0000000u

/* The attribute of a secret value (a buffer attribute). */
#define TEE_ATTR_SECRET_VALUE 0xC0000000u

/* Bit 29 of an attribute id: a value attribute (two u32) instead of a
 * buffer. */
#define TEE_ATTR_FLAG_VALUE 0x20000000u

typedef struct {
  uint32_t attributeID;
  union {
    struct {
      void *buffer;
      uint32_t length;
    } ref;
    struct {
      uint32_t a, b;
    } value;
  } content;
} TEE_Attribute;

/* A new empty object of `objectType` for values of up to `maxObjectSize`
 * bits. TEE_ERROR_NOT_SUPPORTED for another type or a size of 0 or above
 * 4096 bits, TEE_ERROR_OUT_OF_MEMORY when it cannot be made. *object is
 * written only on success. */
TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize,
                                       TEE_ObjectHandle *object);
void TEE_FreeTransientObject(TEE_ObjectHandle object);
/* Back to empty: the value is wiped; the object may be filled again. */
void TEE_ResetTransientObject(TEE_ObjectHandle object);

/* Fills an empty object with its secret value: exactly one
 * TEE_ATTR_SECRET_VALUE attribute of 1 to maxObjectSize / 8 bytes.
 * TEE_ERROR_BAD_PARAMETERS for anything else or for an object already
 * filled. */
TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs,
                                       uint32_t attrCount);

void TEE_InitRefAttribute(TEE_Attribute *attr, uint32_t attributeID, const void *buffer,
                          uint32_t length);
void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b);

/* Copies a buffer attribute of a filled object. *size is the room at
 * `buffer` on entry and the attribute's length on return (also when the
 * room is too small: TEE_ERROR_SHORT_BUFFER, nothing copied).
 * TEE_ERROR_ITEM_NOT_FOUND for an empty object or another attribute. */
TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer,
                                        uint32_t *size);

#ifdef __cplusplus
}
#endif


#endif

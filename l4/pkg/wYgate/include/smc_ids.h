// Secure monitor calls of the TEE: the call form on "arm_smc" and every SMC
// function id the TEE issues (Trusted-OS calls of the gateway and the
// storage server, the log-level call, the SiP calls for the TEE parameter
// page and the root of trust).
//
// Call: protocol label SMC_CALL_LABEL, eight words
//   {function id, a1, a2, a3, 0, 0, 0, 0}
// Reply of a successful call: label 0 and at least SMC_REPLY_MIN_WORDS
// words, the results in words 0 to 3 (per id below; "none" = zero words).
#ifndef SMC_IDS_H
#define SMC_IDS_H

#define SMC_CALL_LABEL (-24)
#define SMC_CALL_WORDS 8u
#define SMC_REPLY_MIN_WORDS 4u

//                                          arguments        results
#define T_YIELD_TO_REE 0x33000000u       // none             none
#define T_NOTIFY_REE 0x33000002u         // none             none
#define T_GET_NQ_MEMORY 0x33000008u      // none             w1 address, w2 size of Nq_memory
#define T_BOOT_FAILED 0x3300000au        // none             none
#define T_GET_NOTIFY_IRQ 0x33000100u     // none             w0 interrupt number (< 0 as i32: failure)
#define T_MSG_STATE_ON 0xb2000003u       // none             none
#define T_MSG_STATE_OFF 0xb2000004u      // none             none
#define T_GATEWAY_READY 0xb2000007u      // none             none
#define T_GET_BOOT_PARAMS 0xb2000008u    // all 0            w1 argument block address,
                                         //                  w2 low 12 bits key block offset,
                                         //                  w3 first root-of-trust cursor
#define T_SET_IRQ_AS_FIQ 0xb200000du     // irq, argument    none
#define T_SET_IRQ_AS_IRQ 0xb200000eu     // irq, argument    none
#define T_GET_RPMB_VIR_FLAG 0xb200000fu  // all 0            w0 != 0 virtual RPMB,
                                         //                  w1 == 0 device key programmed
#define T_TRIGGER_SGI 0xb2000012u        // irq              none
#define T_SET_PPI_AS_FIQ 0xb2000013u     // irq              none
#define T_SET_PPI_AS_IRQ 0xb2000014u     // irq              none
#define T_SET_LOG_LEVEL 0x10u            // level 0..7       none

// SiP calls.
#define HVN_SIP_TEE_QUERY 0x82000045u    // a1 = HVN_SIP_TEE_QUERY_MEM_START: w0 mem_start
#define HVN_SIP_TEE_QUERY_MEM_START 4u
#define HVN_SIP_GET_ROOT_OF_TRUST_AARCH32 0xc2000020u  // a1 cursor: w0..w3 32 bytes of
                                                       // the root of trust; w3 next cursor

// TEE parameter page: at (mem_start & 0x3FFFFFF) x 64, or at this address
// when the low 26 bits of mem_start are all ones.
#define HVN_TEE_PARAMETER_BASE 0x11000000u
#define HVN_TEE_PARAMETER_MEM_START_MASK 0x3FFFFFFu

#endif

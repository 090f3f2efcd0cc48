// Symbols that the programs import from outside the system. A process that
// does not define them itself gets these.
#include <cstdint>

extern "C" {
// Bit 0 asks the kernel to encipher this process's log lines (the TA runtime
// sets it). Weak, so that an image defining it wins.
__attribute__((weak)) uint32_t __kestron_encrypted_flags = 0;
}

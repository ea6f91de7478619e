// The benchmark kernels compiled for the host.
extern "C" {
#define KERNEL(name) native_##name
#include "kernels.c"
}

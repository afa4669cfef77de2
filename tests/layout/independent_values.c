/* The independent side of the layout check: the sizes and offsets that the cross toolchain's own
 * kernel headers give the structures of kernel_fields.def, compiled for the target into a plain
 * array of 32-bit numbers, in the order of that list. Nothing of ours is included here. */
#include <stddef.h>
#include <ntddk.h>

#define LAYOUT_STRUCT(type) sizeof(type),
#define LAYOUT_FIELD(type, member) offsetof(type, member), sizeof(((type *)0)->member),

/* In a section of its own, so that the file extracted from the object holds nothing else. */
__attribute__((section(".flayout"), used)) const unsigned int ferro_independent_layout[] = {
#include "kernel_fields.def"
};

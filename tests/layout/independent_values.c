/* The independent side of the layout check: the sizes and offsets that the cross toolchain's own
 * headers give the structures of one list (kernel_fields.def, or win32_fields.def when
 * FERRO_LAYOUT_WIN32 is defined), compiled for the target into a plain array of 32-bit numbers, in the order
 * of that list. Nothing of ours is included here. */
#include <stddef.h>
#ifdef FERRO_LAYOUT_WIN32
#include <windows.h>
#include <dbt.h>
#include <winsvc.h>
#else
#include <ntddk.h>
#endif

#define LAYOUT_STRUCT(type) sizeof(type),
#define LAYOUT_FIELD(type, member) offsetof(type, member), sizeof(((type *)0)->member),

/* In a section of its own, so that the file extracted from the object holds nothing else. */
__attribute__((section(".flayout"), used)) const unsigned int ferro_independent_layout[] = {
#ifdef FERRO_LAYOUT_WIN32
#include "win32_fields.def"
#else
#include "kernel_fields.def"
#endif
};

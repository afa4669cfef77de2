/* What a driver module includes: the kernel API, and the platform's names for the wide
 * formatting routines, which in driver code mean the kernel's, never the C library's. A driver
 * module includes no C library header that declares wide functions. */
#pragma once

#include "kernel.h"

#define swprintf RtlWideSprintf
#define _snwprintf RtlWideSnprintf

// The independent side of the layout check: the cross toolchain's own kernel headers, included
// the way a driver for the target includes them. Nothing of ours is included here.
#pragma once
#include <stddef.h>
#include <ddk/ntddk.h>

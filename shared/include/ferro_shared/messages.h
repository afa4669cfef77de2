// The event message catalogue's identifiers (HOTP_MSG_*), generated from catalogue/ferro.mc.
// The values are NTSTATUS-compatible: the includer's platform header declares NTSTATUS.
#pragma once

#include "ferro.h"

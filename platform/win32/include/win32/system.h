// The Win32 stand-in as a whole: reset with every boot of the machine, torn down at shutdown
// (every process ended, its threads joined, its handles closed).
#pragma once

#include "win32/desktop.h"
#include "win32/devnotify.h"
#include "win32/eventlog.h"
#include "win32/faults.h"
#include "win32/services.h"

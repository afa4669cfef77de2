// The kernel's printf-style formatting engine (declared for the whole platform).
#pragma once

#include "kernel/format.h"

/* The whole kernel API: what platform code and drivers include. */
#pragma once

#include "base.h"
#include "ex.h"
#include "io.h"
#include "pnp.h"

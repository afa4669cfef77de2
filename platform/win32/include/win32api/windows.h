/* The whole Win32 API of the stand-in: what a service program includes. */
#pragma once

#include "types.h"
#include "winerror.h"
#include "sync.h"
#include "file.h"
#include "strings.h"
#include "service.h"
#include "eventlog.h"
#include "dbt.h"
#include "user.h"
#include "critsec.h"

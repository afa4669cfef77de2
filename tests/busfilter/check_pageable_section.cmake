# Checks where ferrofilt.so keeps its routines: the pageable ones in a section of their own, PAGE,
# and those that power requests and completion routines reach (possibly at DISPATCH_LEVEL) in
# .text. Prints what PAGE holds.
# Run as: cmake -DNM=... -DMODULE=... -P check_pageable_section.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NM MODULE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pageable_section: ${var} is not set")
  endif()
endforeach()

# Resident: the power routers and handlers, the completion routines and what they call.
set(resident HotpDispatchPower HotpBusDispatchPower HotpChildDeviceDispatchPower
    HotpPostProgramCompletion HotpQueryCaps HotpQueryBusInformation HotpQueryChildResources
    HotpQueryBusInterface HotpGetSetDeviceBusData HotpGetFastB2bSetting
    HotpResolveFastB2bConflict HotpProgramPCI HotpPostProgramPCI)
# Entry points that must be pageable (each begins with PAGED_CODE()).
set(pageable DriverEntry HotpAddDevice HotpDispatchPnp HotpDispatchPassThrough HotpBusDispatchPnp
    HotpChildDeviceDispatchPnp HotpAttachDeviceRelations HotpLogFilterEntry
    HotpFilterResourceRequirements HotpExpandBridgeRequirements HotpFindPciConfigRoutines
    HotpScanBridge HotpScanBus HotpBusNumberRouted HotpRestoreSubordinateBus)

# "Name |Value |Class |Type |Size |Line |Section" lines of the module's symbol table.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/nm_lines.cmake)
nm_lines(lines -f sysv ${MODULE})
set(in_page)
set(in_text)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) *\\|[^|]*\\|[^|]*\\| *FUNC *\\|[^|]*\\|[^|]*\\| *([^ |]+)")
    if(CMAKE_MATCH_2 STREQUAL "PAGE")
      list(APPEND in_page ${CMAKE_MATCH_1})
    elseif(CMAKE_MATCH_2 STREQUAL ".text")
      list(APPEND in_text ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()

set(failures)
if(NOT in_page)
  list(APPEND failures "has no routine in a section PAGE")
endif()
foreach(name IN LISTS resident)
  if(NOT name IN_LIST in_text)
    list(APPEND failures "${name} is not resident (.text)")
  endif()
endforeach()
foreach(name IN LISTS pageable)
  if(NOT name IN_LIST in_page)
    list(APPEND failures "${name} is not in PAGE")
  endif()
endforeach()
foreach(name IN LISTS in_page)
  if(name IN_LIST resident)
    list(APPEND failures "${name} is in PAGE but may run at DISPATCH_LEVEL")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
list(SORT in_page)
list(JOIN in_page " " page_text)
message(STATUS "${MODULE}: PAGE holds ${page_text}")

# Checks what a deliverable's module exports and imports:
# - it exports what EXPORTS names (its entry point, its resources, the variables a debugger
#   sets) and nothing else of its own, and at least everything REQUIRED names;
# - it imports only its platform API (the C-linkage names that the API library defines) and the
#   C library's memory and string functions.
# Run as: cmake -DNM=... -DMODULE=... -DAPI=... "-DEXPORTS=a;b" "-DREQUIRED=a" [-DSANITIZE=ON]
#         -P check_module_symbols.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NM MODULE API EXPORTS REQUIRED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_module_symbols: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/nm_lines.cmake)

# "nm -D" lines as a list of "TYPE;NAME" pairs joined by "|".
function(dynamic_symbols file mode out)
  nm_lines(lines -D ${mode} ${file})
  set(symbols)
  foreach(line IN LISTS lines)
    # "00001234 T Name", or "         U Name" / "         w Name" for imports.
    if(line MATCHES "^[0-9a-fA-F ]* ([A-Za-z]) ([^ @]+)")
      list(APPEND symbols "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

# The C runtime's start-up objects bring these along; they are not the driver's.
set(runtime_defined _init _fini _edata _end __bss_start)
set(runtime_weak __cxa_finalize __gmon_start__ _ITM_registerTMCloneTable
    _ITM_deregisterTMCloneTable)
set(c_library memcpy memmove memset memcmp strlen strcmp strncmp strcpy strncpy strchr strrchr)
set(exported ${EXPORTS} ModuleResources ModuleResourcesSize)

set(failures)

dynamic_symbols(${MODULE} --defined-only defined)
foreach(entry IN LISTS defined)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 1 name)
  if(SANITIZE AND name MATCHES "^__odr_asan\\.")
    continue()  # the sanitizer's marker of each exported variable
  endif()
  if(NOT name IN_LIST exported AND NOT name IN_LIST runtime_defined)
    list(APPEND failures "exports ${name}")
  endif()
endforeach()
foreach(name IN LISTS REQUIRED ITEMS ModuleResources ModuleResourcesSize)
  if(NOT "T|${name}" IN_LIST defined AND NOT "D|${name}" IN_LIST defined
     AND NOT "B|${name}" IN_LIST defined AND NOT "R|${name}" IN_LIST defined)
    list(APPEND failures "does not export ${name}")
  endif()
endforeach()

dynamic_symbols(${API} --defined-only api_defined)
set(platform_api)
foreach(entry IN LISTS api_defined)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 1 name)
  if(NOT name MATCHES "^_Z")  # C++ names are the platform's own side, not its API
    list(APPEND platform_api ${name})
  endif()
endforeach()

dynamic_symbols(${MODULE} --undefined-only imports)
foreach(entry IN LISTS imports)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 type)
  list(GET pair 1 name)
  if(name IN_LIST platform_api OR name IN_LIST c_library)
    continue()
  endif()
  if(type STREQUAL "w" AND name IN_LIST runtime_weak)
    continue()
  endif()
  if(SANITIZE AND name MATCHES "^__(asan|ubsan|sanitizer)_")
    continue()
  endif()
  list(APPEND failures "imports ${name}")
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
message(STATUS "${MODULE}: exports and imports as expected")

# Builds wrong_convention_driver.cpp for each routine with the right convention, which must
# compile, and with each wrong one, which must not, the compiler naming the mismatch.
# Run as: cmake "-DCOMPILER=c++;-m32" -DSOURCE=... -DINCLUDE=... -P check_conventions.cmake
cmake_minimum_required(VERSION 3.25)

# routine|right convention|wrong conventions (comma-separated)|what the compiler must say
set(cases
    "COMPLETION_ROUTINE|NTAPI|,FASTCALL|invalid conversion"
    "DISPATCH_ROUTINE|NTAPI|,FASTCALL|invalid conversion"
    "KERNEL_ROUTINE|FASTCALL|NTAPI,__attribute__((cdecl))|IofCallDriver")

set(failures)
function(build routine convention out_result out_output)
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${INCLUDE} -D${routine}
            "-DCONVENTION_UNDER_TEST=${convention}" ${SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 routine)
  list(GET fields 1 right)
  list(GET fields 2 wrong_list)
  list(GET fields 3 expected)
  build(${routine} ${right} result output)
  if(NOT result EQUAL 0)
    list(APPEND failures "${routine} declared ${right} does not build:\n${output}")
  endif()
  # An empty entry is the compiler's default convention (cdecl).
  string(REPLACE "," ";" wrong_conventions "${wrong_list}")
  foreach(wrong IN LISTS wrong_conventions)
    build(${routine} "${wrong}" result output)
    set(shown "${wrong}")
    if(shown STREQUAL "")
      set(shown "cdecl")
    endif()
    if(result EQUAL 0)
      list(APPEND failures "${routine} declared ${shown} builds")
    elseif(NOT output MATCHES "${expected}")
      list(APPEND failures "${routine} declared ${shown} fails for another reason:\n${output}")
    else()
      string(REGEX MATCH "error: [^\n]*" first_error "${output}")
      message(STATUS "${routine} declared ${shown}: ${first_error}")
    endif()
  endforeach()
endforeach()

if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "${text}")
endif()

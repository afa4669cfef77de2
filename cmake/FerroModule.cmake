# Building the deliverables' modules and their resources.
#
# The message catalogue is compiled by the message compiler once (shared/); each module then gets
# a resource script compiled by the resource compiler into the platform's .res format, and the
# .res bytes are embedded in the module under the exported symbols ModuleResources and
# ModuleResourcesSize, where the stand-in's resource loader finds them.

find_program(FERRO_WINDMC NAMES i686-w64-mingw32-windmc REQUIRED)
find_program(FERRO_WINDRES NAMES i686-w64-mingw32-windres REQUIRED)

# Where shared/ puts the compiled catalogue (MSG00409.bin) and its generated header, and the two
# resource scripts a deliverable chooses from: a driver carries the catalogue only, the service
# the catalogue and its string table.
set(FERRO_CATALOGUE_DIR ${PROJECT_BINARY_DIR}/shared/catalogue)
set(FERRO_CATALOGUE_BIN ${FERRO_CATALOGUE_DIR}/MSG00409.bin)
set(FERRO_RESOURCE_SCRIPT_DIR ${PROJECT_SOURCE_DIR}/shared/resources)
set(FERRO_DRIVER_RC ${FERRO_RESOURCE_SCRIPT_DIR}/driver.rc)
set(FERRO_SERVICE_RC ${FERRO_RESOURCE_SCRIPT_DIR}/service.rc)

# The resource compiler runs its scripts through the C preprocessor; the cross preprocessor it
# would look for is not installed, and any C preprocessor does.
set(FERRO_WINDRES_PREPROCESS --preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E
    --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED)

# ferro_compile_resources(OUTPUT RC_FILE [DEPENDS ...] [INCLUDES ...]): compiles RC_FILE into the
# .res file OUTPUT. The catalogue's directory and the shared scripts' directory are always on the
# include path, so a script names "MSG00409.bin" and "ids.h" plainly; a script that uses the
# catalogue is rebuilt whenever the catalogue is.
function(ferro_compile_resources res rc_file)
  cmake_parse_arguments(ARG "" "" "DEPENDS;INCLUDES" ${ARGN})
  set(include_flags)
  foreach(dir IN LISTS ARG_INCLUDES ITEMS ${CMAKE_CURRENT_SOURCE_DIR} ${FERRO_CATALOGUE_DIR}
              ${FERRO_RESOURCE_SCRIPT_DIR})
    list(APPEND include_flags --include-dir=${dir})
  endforeach()
  set(depends ${rc_file} ${ARG_DEPENDS})
  file(READ ${rc_file} script)
  if(script MATCHES "MSG00409\\.bin")
    list(APPEND depends ${FERRO_CATALOGUE_BIN})
  endif()
  if(script MATCHES "ids\\.h")
    list(APPEND depends ${FERRO_RESOURCE_SCRIPT_DIR}/ids.h)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rc_file})
  add_custom_command(
    OUTPUT ${res}
    COMMAND ${FERRO_WINDRES} ${FERRO_WINDRES_PREPROCESS} --input-format=rc --output-format=res
            ${include_flags} -i ${rc_file} -o ${res}
    DEPENDS ${depends}
    COMMENT "Compiling the resources ${rc_file}"
    VERBATIM)
endfunction()

# ferro_target_res(TARGET DRIVER|SERVICE|RC_FILE RES_VARIABLE [DEPENDS ...] [INCLUDES ...]):
# compiles the driver script, the service script or a script of the caller's own into TARGET.res,
# whose path goes to RES_VARIABLE; TARGET is built after the catalogue. Both kinds of build
# carry the same .res file, each in its own form.
function(ferro_target_res target rc_file res_variable)
  if(rc_file STREQUAL "DRIVER")
    set(rc_file ${FERRO_DRIVER_RC})
  elseif(rc_file STREQUAL "SERVICE")
    set(rc_file ${FERRO_SERVICE_RC})
  endif()
  cmake_path(ABSOLUTE_PATH rc_file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  ferro_compile_resources(${res} ${rc_file} ${ARGN})
  if(TARGET ferro_catalogue_files)
    add_dependencies(${target} ferro_catalogue_files)
  endif()
  set(${res_variable} ${res} PARENT_SCOPE)
endfunction()

# The target's own images are built from the same sources and resources by FerroImage.cmake.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/FerroImage.cmake)
  return()
endif()

# ferro_module_resources(TARGET DRIVER|SERVICE|RC_FILE [DEPENDS ...] [INCLUDES ...]): compiles the
# driver script, the service script or a script of the caller's own into TARGET.res and links it
# into TARGET.
function(ferro_module_resources target rc_file)
  ferro_target_res(${target} ${rc_file} res ${ARGN})
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/module_resources.S.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${target} PRIVATE ${asm})
endfunction()

set(FERRO_DRIVER_SECTIONS ${CMAKE_CURRENT_LIST_DIR}/driver_sections.ld)

# ferro_driver_module(NAME SOURCES...): a kernel-mode driver as the stand-in loads it: a shared
# module that links against the kernel API library only, is written without exceptions, RTTI or
# the C++ runtime, and exports nothing but what is marked for export (its entry point, its
# resources and the variables a debugger sets).
function(ferro_driver_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  # Unwind tables let a bug check raised by the platform pass through the driver's frames.
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -funwind-tables
                         -fno-threadsafe-statics)
  # Linked as C, the module gets no C++ runtime library: a use of it is an undefined symbol.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  # Pageable code (placed in .text.page by the driver) stays in a section of its own, PAGE.
  target_link_options(${name} PRIVATE -Wl,-T,${FERRO_DRIVER_SECTIONS})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${FERRO_DRIVER_SECTIONS})
  # Every symbol a module uses must come from the kernel API library; under the sanitizers the
  # instrumentation's runtime lives in the executable instead, so the check cannot be made there.
  if(NOT FERRO_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${name} PRIVATE ferro_kernel_api)
endfunction()

# ferro_service_module(NAME SOURCES...): a Win32 service program as the stand-in loads it: a
# shared module that links against the Win32 API library and the C library only, written under
# the same rules as a driver, exporting nothing but its program entry (wmain) and its resources.
# Unwind tables let the end of its process pass through the program's frames.
function(ferro_service_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON LINKER_LANGUAGE C
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -funwind-tables
                         -fno-threadsafe-statics)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT FERRO_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${name} PRIVATE ferro_win32_api)
endfunction()

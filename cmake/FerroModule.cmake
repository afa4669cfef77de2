# Building the deliverables' modules and their resources.
#
# The message catalogue is compiled by the message compiler once (shared/); each module then gets
# a resource script compiled by the resource compiler into the platform's .res format, and the
# .res bytes are embedded in the module under the exported symbols ModuleResources and
# ModuleResourcesSize, where the stand-in's resource loader finds them.

find_program(FERRO_WINDMC NAMES i686-w64-mingw32-windmc REQUIRED)
find_program(FERRO_WINDRES NAMES i686-w64-mingw32-windres REQUIRED)

# ferro_module_resources(TARGET RC_FILE [DEPENDS ...]): compiles RC_FILE into TARGET.res and links
# it into TARGET.
function(ferro_module_resources target rc_file)
  cmake_parse_arguments(ARG "" "" "DEPENDS;INCLUDES" ${ARGN})
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S)
  set(include_flags)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND include_flags --include-dir=${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${res}
    COMMAND ${FERRO_WINDRES} --input-format=rc --output-format=res ${include_flags}
            --include-dir=${CMAKE_CURRENT_SOURCE_DIR} -i ${rc_file} -o ${res}
    DEPENDS ${rc_file} ${ARG_DEPENDS}
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/module_resources.S.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${target} PRIVATE ${asm})
endfunction()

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
  target_link_options(${name} PRIVATE -nostdlib++ -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  target_link_libraries(${name} PRIVATE ferro_kernel_api)
endfunction()

# Building the deliverables as the target's own images (the windows-i686 preset): the same
# sources and the same compiled resources as the stand-in's modules, linked by the cross toolchain
# against the import libraries of the target's kernel, HAL and Win32 DLLs and nothing else.

# What everything compiled against the target's API gets (the images and the static code they
# link): the driver code rules (no exceptions, RTTI, thread-safe statics or unwind tables),
# nothing of the toolchain's run time, and the platform's own declarations instead of the
# compiler's built-in idea of the C library.
set(FERRO_IMAGE_COMPILE_OPTIONS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector)
# The platform's API is the target itself: its headers are ours, its routines come from the
# import libraries.
add_library(ferro_kernel_api INTERFACE)
target_include_directories(ferro_kernel_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/kernel/include)
target_link_libraries(ferro_kernel_api INTERFACE ntoskrnl hal)
target_compile_options(ferro_kernel_api INTERFACE ${FERRO_IMAGE_COMPILE_OPTIONS})
add_library(ferro_pci_api INTERFACE)
target_include_directories(ferro_pci_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/pci/include)
add_library(ferro_acpi_api INTERFACE)
target_include_directories(ferro_acpi_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/acpi/include)
add_library(ferro_win32_api INTERFACE)
target_include_directories(ferro_win32_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/win32/include
                           ${PROJECT_SOURCE_DIR}/platform/kernel/include)
target_link_libraries(ferro_win32_api INTERFACE kernel32 advapi32 user32)
target_compile_options(ferro_win32_api INTERFACE ${FERRO_IMAGE_COMPILE_OPTIONS})

# Where the images go: ${CMAKE_BINARY_DIR}/images/NAME.sys and NAME.exe.
set(FERRO_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

# Windows 2000 is version 5.0 of the operating system and of both subsystems.
set(FERRO_IMAGE_VERSION_OPTIONS -Wl,--major-os-version,5 -Wl,--minor-os-version,0
    -Wl,--major-subsystem-version,5 -Wl,--minor-subsystem-version,0)
# The images are relocatable (the loader places drivers where it likes); libgcc supplies the
# few helpers the compiler calls (64-bit division, stack probes) as code of the image's own.
set(FERRO_IMAGE_LINK_OPTIONS -nostdlib -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 ${FERRO_IMAGE_VERSION_OPTIONS})

set(FERRO_IMAGE_DRIVER_SECTIONS ${CMAKE_CURRENT_LIST_DIR}/image_driver_sections.ld)

# ferro_module_resources(TARGET DRIVER|SERVICE|RC_FILE ...): the same .res file as the stand-in's
# module carries, converted into the image's resource section.
function(ferro_module_resources target rc_file)
  ferro_target_res(${target} ${rc_file} res ${ARGN})
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.obj)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${FERRO_WINDRES} --input-format=res --output-format=coff -i ${res} -o ${object}
    DEPENDS ${res}
    COMMENT "Converting the resources of ${target}"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  target_sources(${target} PRIVATE ${object})
endfunction()

# ferro_driver_module(NAME SOURCES...): a kernel-mode driver image NAME.sys: subsystem native,
# entry DriverEntry, its initialisation code in INIT and its pageable code in PAGE, importing from
# ntoskrnl.exe and hal.dll only.
function(ferro_driver_module name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".sys" LINKER_LANGUAGE C
                        RUNTIME_OUTPUT_DIRECTORY ${FERRO_IMAGE_DIR})
  target_link_options(${name} PRIVATE ${FERRO_IMAGE_LINK_OPTIONS} -Wl,--subsystem,native
                      -Wl,--entry,_DriverEntry@8 -Wl,--image-base,0x10000
                      -Wl,-T,${FERRO_IMAGE_DRIVER_SECTIONS})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${FERRO_IMAGE_DRIVER_SECTIONS})
  target_link_libraries(${name} PRIVATE ferro_kernel_api gcc)
endfunction()

# ferro_service_module(NAME SOURCES...): a Win32 service program image NAME.exe, console
# subsystem, importing from kernel32.dll, advapi32.dll and user32.dll only. Its entry is the
# program start-up of platform/win32/target, which calls the program's wmain as the C run time
# would.
function(ferro_service_module name)
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/platform/win32/target/program_start.cpp)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C
                        RUNTIME_OUTPUT_DIRECTORY ${FERRO_IMAGE_DIR})
  target_link_options(${name} PRIVATE ${FERRO_IMAGE_LINK_OPTIONS} -Wl,--subsystem,console
                      -Wl,--entry,_ProgramStart@0)
  target_link_libraries(${name} PRIVATE ferro_win32_api gcc)
endfunction()

# The real target: 32-bit Windows, built with Debian's mingw-w64 i686 cross toolchain (its
# compilers, its resource and message compilers, and its import libraries for the kernel, the HAL
# and the Win32 DLLs). Nothing of the toolchain's C run time is linked: the images take only what
# the build names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FERRO_TARGET_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${FERRO_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FERRO_TARGET_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${FERRO_TARGET_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${FERRO_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No default libraries: each image links exactly the import libraries it is allowed.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

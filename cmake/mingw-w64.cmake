# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# Test executables run through Wine (CMAKE_CROSSCOMPILING_EMULATOR), which
# reaches its 64-bit loader through `wine`.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zorvek_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zorvek_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zorvek_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zorvek_triple}-windres)
set(CMAKE_AR ${_zorvek_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zorvek_triple}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_zorvek_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZORVEK_WINE wine)
if(ZORVEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORVEK_WINE})
endif()

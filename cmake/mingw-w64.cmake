# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DZORVEK_WIN_DEPS=<prefix> ...
# ZORVEK_WIN_DEPS is the prefix that scripts/windows/build-deps.sh prints (static OpenSSL and
# Schannel curl, nlohmann-json under json/). Test executables run through Wine
# (CMAKE_CROSSCOMPILING_EMULATOR), which reaches its 64-bit loader through `wine`.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zorvek_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zorvek_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zorvek_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zorvek_triple}-windres)

if(NOT ZORVEK_WIN_DEPS AND DEFINED ENV{ZORVEK_WIN_DEPS})
  set(ZORVEK_WIN_DEPS "$ENV{ZORVEK_WIN_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORVEK_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_zorvek_triple})
if(ZORVEK_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${ZORVEK_WIN_DEPS}" "${ZORVEK_WIN_DEPS}/json")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything links statically: the executable needs no DLL beside the system's own.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

find_program(ZORVEK_WINE wine)
if(ZORVEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZORVEK_WINE}")
endif()

# The Windows build (cross-compiled with cmake/mingw-w64.cmake): system libraries of the
# platform layer, a statically linked runtime, and the resources of the installer.
enable_language(RC)

# Windows 8 is the oldest system the manifest declares.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12 reports overlapping copies inside libstdc++'s std::string at -O2 and above that
# cannot happen (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
# No libstdc++, libgcc or winpthread DLL beside the executable.
add_link_options(-static -static-libgcc -static-libstdc++)

set(ZORVEK_WIN32_LIBS bcrypt advapi32 shell32 crypt32 wintrust ws2_32)

# ---- imports that are not KnownDLLs are delay-loaded
# Windows loads a KnownDLL from System32 only; any other import would be looked up beside
# the executable first, usually a user's Downloads folder, while the installer runs
# elevated. So each of those links against a delay-import library of the same name, made
# here and found ahead of mingw-w64's own (-L before the system folders): it loads on first
# use, after RestrictLibrarySearch has confined the search to System32.
# tests/win32/check_imports.sh checks the release build's import table.
set(ZORVEK_DELAYLOAD_DLLS bcrypt crypt32 wintrust winmm)
set(_zorvek_delayimp "${PROJECT_BINARY_DIR}/delayimp")
file(MAKE_DIRECTORY "${_zorvek_delayimp}")
find_program(ZORVEK_MINGW_NM x86_64-w64-mingw32-nm REQUIRED)
find_program(ZORVEK_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
foreach(dll ${ZORVEK_DELAYLOAD_DLLS})
  find_file(ZORVEK_IMPLIB_${dll} "lib${dll}.a" PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH
    REQUIRED)
  set(_out "${_zorvek_delayimp}/lib${dll}.a")
  if(NOT EXISTS "${_out}" OR "${ZORVEK_IMPLIB_${dll}}" IS_NEWER_THAN "${_out}")
    execute_process(COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/make_delaylib.sh"
        "${ZORVEK_MINGW_NM}" "${ZORVEK_MINGW_DLLTOOL}" "${ZORVEK_IMPLIB_${dll}}" "${dll}.dll"
        "${_out}"
      RESULT_VARIABLE _zorvek_delay_result)
    if(NOT _zorvek_delay_result EQUAL 0)
      message(FATAL_ERROR "delay-import library for ${dll}.dll: ${_zorvek_delay_result}")
    endif()
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/cmake/make_delaylib.sh")
add_link_options("-L${_zorvek_delayimp}")

# ---- resources: application manifest and the icon group "APP"
find_program(ZORVEK_PYTHON3 python3 REQUIRED)
set(_zorvek_res_src "${PROJECT_SOURCE_DIR}/res")
set(_zorvek_res_out "${PROJECT_BINARY_DIR}/res")
file(MAKE_DIRECTORY "${_zorvek_res_out}")

# Drawn at configure time, so every installer target (here and in tests/) finds it; a change
# of the drawing script configures again.
set(ZORVEK_ICON "${_zorvek_res_out}/app.ico")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_zorvek_res_src}/make_icon.py")
if(NOT EXISTS "${ZORVEK_ICON}" OR "${_zorvek_res_src}/make_icon.py" IS_NEWER_THAN "${ZORVEK_ICON}")
  message(STATUS "Drawing the installer icon")
  execute_process(COMMAND "${ZORVEK_PYTHON3}" "${_zorvek_res_src}/make_icon.py" "${ZORVEK_ICON}"
    RESULT_VARIABLE _zorvek_icon_result)
  if(NOT _zorvek_icon_result EQUAL 0)
    message(FATAL_ERROR "res/make_icon.py failed: ${_zorvek_icon_result}")
  endif()
endif()

set(ZORVEK_MANIFEST "${_zorvek_res_src}/zorvekagent-setup.manifest")
if(ZORVEK_AGENT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(ZORVEK_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
else()
  set(ZORVEK_VERSION_COMMAS "0,0,0,0")
endif()
set(ZORVEK_INSTALLER_RC "${_zorvek_res_out}/zorvekagent-setup.rc")
configure_file("${_zorvek_res_src}/zorvekagent-setup.rc.in" "${ZORVEK_INSTALLER_RC}" @ONLY)
# The resource compiler's own dependency scan does not see the files the script names.
set_source_files_properties("${ZORVEK_INSTALLER_RC}" PROPERTIES
  OBJECT_DEPENDS "${ZORVEK_ICON};${ZORVEK_MANIFEST}")
set(ZORVEK_INSTALLER_RESOURCES "${ZORVEK_INSTALLER_RC}")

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

# ---- resources: application manifest and the icon group "APP"
find_program(ZORVEK_PYTHON3 python3 REQUIRED)
set(_zorvek_res_src "${PROJECT_SOURCE_DIR}/res")
set(_zorvek_res_out "${PROJECT_BINARY_DIR}/res")
file(MAKE_DIRECTORY "${_zorvek_res_out}")

set(ZORVEK_ICON "${_zorvek_res_out}/app.ico")
add_custom_command(OUTPUT "${ZORVEK_ICON}"
  COMMAND "${ZORVEK_PYTHON3}" "${_zorvek_res_src}/make_icon.py" "${ZORVEK_ICON}"
  DEPENDS "${_zorvek_res_src}/make_icon.py"
  COMMENT "Drawing the installer icon")
add_custom_target(zorvek_icon DEPENDS "${ZORVEK_ICON}")

set(ZORVEK_MANIFEST "${_zorvek_res_src}/zorvekagent-setup.manifest")
if(ZORVEK_AGENT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(ZORVEK_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
else()
  set(ZORVEK_VERSION_COMMAS "0,0,0,0")
endif()
set(ZORVEK_INSTALLER_RC "${_zorvek_res_out}/zorvekagent-setup.rc")
configure_file("${_zorvek_res_src}/zorvekagent-setup.rc.in" "${ZORVEK_INSTALLER_RC}" @ONLY)
set_source_files_properties("${ZORVEK_INSTALLER_RC}" PROPERTIES
  OBJECT_DEPENDS "${ZORVEK_ICON};${ZORVEK_MANIFEST}")
set(ZORVEK_INSTALLER_RESOURCES "${ZORVEK_INSTALLER_RC}")

# zorvek_add_environment(<target> VERSION .. ENVIRONMENT .. CHANNEL .. ENROLL_URL .. DIST_URL .. DSN .. EMAIL ..
#                        [SIGNATURE REQUIRE|OFF] [PUBLISHER ..])
# SIGNATURE and PUBLISHER default to the cache values ZORVEK_UPDATER_SIGNATURE and
# ZORVEK_UPDATER_PUBLISHER.
# Generates one set of build settings as a small library. The core library only declares
# them, so one build can link several installers with different settings (the tests need a
# LOCAL build and one with a broken DSN beside the normal one).
function(zorvek_add_environment target)
  cmake_parse_arguments(ENV "" "VERSION;ENVIRONMENT;CHANNEL;ENROLL_URL;DIST_URL;DSN;EMAIL;SIGNATURE;PUBLISHER" "" ${ARGN})
  if(NOT DEFINED ENV_SIGNATURE)
    set(ENV_SIGNATURE "${ZORVEK_UPDATER_SIGNATURE}")
  endif()
  if(NOT DEFINED ENV_PUBLISHER)
    set(ENV_PUBLISHER "${ZORVEK_UPDATER_PUBLISHER}")
  endif()
  if(ENV_SIGNATURE STREQUAL "REQUIRE")
    set(ZORVEK_ENV_SIGNATURE_CHECK true)
  elseif(ENV_SIGNATURE STREQUAL "OFF")
    set(ZORVEK_ENV_SIGNATURE_CHECK false)
  else()
    message(FATAL_ERROR "updater signature check: REQUIRE or OFF, not '${ENV_SIGNATURE}'")
  endif()
  set(ZORVEK_ENV_PUBLISHER "${ENV_PUBLISHER}")
  set(ZORVEK_ENV_VERSION "${ENV_VERSION}")
  set(ZORVEK_ENV_ENVIRONMENT "${ENV_ENVIRONMENT}")
  set(ZORVEK_ENV_CHANNEL "${ENV_CHANNEL}")
  set(ZORVEK_ENV_ENROLL_URL "${ENV_ENROLL_URL}")
  set(ZORVEK_ENV_DIST_URL "${ENV_DIST_URL}")
  set(ZORVEK_ENV_DSN "${ENV_DSN}")
  set(ZORVEK_ENV_EMAIL "${ENV_EMAIL}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}/environments.cc")
  configure_file("${PROJECT_SOURCE_DIR}/src/environments/environments.cc.in" "${out}" @ONLY)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
endfunction()

# zorvek_add_installer(<name> <environment-target>)
# The driver's code but main() is the library zorvek_driver, which tests link too; each
# installer adds main.cc and one set of build settings.
function(zorvek_add_installer name env)
  if(NOT TARGET zorvek_driver)
    file(GLOB driver_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/installer/*.cc")
    list(FILTER driver_sources EXCLUDE REGEX "/main\\.cc$")
    add_library(zorvek_driver STATIC ${driver_sources})
    target_link_libraries(zorvek_driver PUBLIC zorvek_core)
  endif()
  add_executable(${name} "${PROJECT_SOURCE_DIR}/src/installer/main.cc" ${ZORVEK_INSTALLER_RESOURCES})
  target_link_libraries(${name} PRIVATE zorvek_driver zorvek_core ${env})
endfunction()

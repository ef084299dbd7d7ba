# Dependencies of the Windows build, under the target names the Linux build
# gets from pkg-config and CMake packages: ACE's mutex as built by
# scripts/build-windows-deps.sh, and header-only spdlog and fmt from the
# copies it made. QW_WINDOWS_DEPS is where that script put them.
set(QW_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/windows-deps CACHE PATH
    "Dependencies of the Windows build (scripts/build-windows-deps.sh)")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QW_WINDOWS_ARCH x86_64)
else()
  set(QW_WINDOWS_ARCH i686)
endif()
set(QW_ACE_DIR ${QW_WINDOWS_DEPS}/ace-${QW_WINDOWS_ARCH})
if(NOT EXISTS ${QW_ACE_DIR}/lib/libACE.a OR NOT EXISTS ${QW_WINDOWS_DEPS}/include/spdlog)
  message(FATAL_ERROR "No Windows dependencies in ${QW_WINDOWS_DEPS}: run "
                      "scripts/build-windows-deps.sh ${CMAKE_BINARY_DIR} ${QW_WINDOWS_ARCH}")
endif()

add_library(PkgConfig::ACE STATIC IMPORTED)
set_target_properties(PkgConfig::ACE PROPERTIES
  IMPORTED_LOCATION ${QW_ACE_DIR}/lib/libACE.a
  INTERFACE_INCLUDE_DIRECTORIES ${QW_ACE_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS ACE_AS_STATIC_LIBS)

add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QW_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QW_WINDOWS_DEPS}/include)

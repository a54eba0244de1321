# The Windows build (cross-built with MinGW-w64, cmake/toolchain-mingw-w64.cmake):
# the core, its tests and the programs on Winsock 2, IP Helper and CryptoAPI.
# The Qt window is not built here; OpenSSL is not used.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
  message(WARNING "No emulator is set: the tests cannot run. Configure with cmake --preset windows.")
endif()

set(QUIVO_BUILD_GUI OFF CACHE BOOL "Build the Qt window" FORCE)

# Windows 7 and later; the wide (UTF-16) forms of the API; windows.h without
# min/max macros and without the parts we do not use (wincrypt.h among them,
# whose CALG_* macros the digest header defines as constants).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# CLI11 and nlohmann-json are header-only Debian packages in /usr/include, next
# to glibc's headers, which must never reach the MinGW include path: their own
# folders are copied into the build tree, and small package files there make
# find_package(CLI11) and find_package(nlohmann_json) find the copies.
set(QUIVO_STAGED ${CMAKE_BINARY_DIR}/staged)
foreach(package_dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${package_dir})
    message(FATAL_ERROR "/usr/include/${package_dir} is missing: run scripts/setup.sh")
  endif()
  file(COPY /usr/include/${package_dir} DESTINATION ${QUIVO_STAGED}/include)
endforeach()
foreach(package CLI11 nlohmann_json)
  if(package STREQUAL CLI11)
    set(target CLI11::CLI11)
  else()
    set(target nlohmann_json::nlohmann_json)
  endif()
  file(WRITE ${QUIVO_STAGED}/cmake/${package}/${package}Config.cmake
    "# Staged from /usr/include by cmake/Windows.cmake.\n"
    "if(NOT TARGET ${target})\n"
    "  add_library(${target} INTERFACE IMPORTED)\n"
    "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${QUIVO_STAGED}/include\")\n"
    "endif()\n")
  set(${package}_DIR ${QUIVO_STAGED}/cmake/${package} CACHE PATH "Staged ${package} package" FORCE)
endforeach()

# GoogleTest built for Windows from Debian's source package.
if(QUIVO_BUILD_TESTS)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

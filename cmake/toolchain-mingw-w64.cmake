# Cross-build for 64-bit Windows with MinGW-w64 (the posix thread model, so that
# std::thread, std::mutex and std::filesystem work). Every program is linked
# statically: one .exe that imports system DLLs only. Tests and test discovery
# run through Wine (cmake/wine-run.sh), in a prefix inside the build folder.
#
#   cmake --preset windows   (or -DCMAKE_TOOLCHAIN_FILE=<absolute path of this file>)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUIVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUIVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUIVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUIVO_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW tree only; programs (the host's
# tools) never do. Header-only packages from /usr/include are staged into the
# build tree instead (cmake/Windows.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${QUIVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The wrapper runs a program under Wine quietly, with the prefix of this build
# folder (made on first use when the test script has not made it already).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine")

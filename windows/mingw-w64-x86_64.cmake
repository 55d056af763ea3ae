# Cross-building for Windows x86-64 on Debian with MinGW-w64 (posix threads) against the static
# Windows SDK (Qt, libqrencode, GoogleTest) named by PLORIN_WINDOWS_SDK.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT PLORIN_WINDOWS_SDK)
  set(PLORIN_WINDOWS_SDK "$ENV{PLORIN_WINDOWS_SDK}")
endif()
# try_compile projects see only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLORIN_WINDOWS_SDK)

# Rerooted searches must see the SDK's folders as well as MinGW's own.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${PLORIN_WINDOWS_SDK}/qt6"
    "${PLORIN_WINDOWS_SDK}/qrencode" "${PLORIN_WINDOWS_SDK}/gtest")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

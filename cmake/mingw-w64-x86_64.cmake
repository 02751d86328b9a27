# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, for
# std::thread and std::mutex). The libraries built for Windows come from the folder that
# scripts/windows-deps.sh fills, FLASHTOOL_WINDOWS_DEPS in the environment (the script's default
# where it is not set); the build folder keeps the first configure's choice.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(DEFINED ENV{FLASHTOOL_WINDOWS_DEPS})
    set(windows_deps $ENV{FLASHTOOL_WINDOWS_DEPS})
else()
    set(windows_deps $ENV{HOME}/.cache/tavikflash/windows-deps)
endif()
set(FLASHTOOL_WINDOWS_DEPS ${windows_deps} CACHE PATH "The libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${FLASHTOOL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# wxBase's wx-config and pkg-config's files for Windows, never the build machine's.
set(wxWidgets_CONFIG_EXECUTABLE ${FLASHTOOL_WINDOWS_DEPS}/bin/wx-config CACHE FILEPATH
    "wx-config of the wxWidgets built for Windows")
set(ENV{PKG_CONFIG_LIBDIR} ${FLASHTOOL_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Cross build for 64-bit Windows with MinGW-w64's posix thread model (std::thread and friends
# over winpthreads), the runtime and every library linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZGW_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZGW_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZGW_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZGW_MINGW_HOST}-windres)

# The libraries built from Debian's sources (scripts/build-mingw-deps), built on first use.
if(NOT ZGW_MINGW_PREFIX AND DEFINED ENV{ZGW_MINGW_PREFIX})
  set(ZGW_MINGW_PREFIX "$ENV{ZGW_MINGW_PREFIX}")
endif()
if(NOT ZGW_MINGW_PREFIX)
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-mingw-deps"
    OUTPUT_VARIABLE deps_out ECHO_OUTPUT_VARIABLE RESULT_VARIABLE deps_status)
  if(NOT deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/build-mingw-deps failed:\n${deps_out}")
  endif()
  string(STRIP "${deps_out}" deps_out)
  string(REGEX REPLACE ".*\n" "" deps_out "${deps_out}")
  set(ZGW_MINGW_PREFIX "${deps_out}" CACHE PATH "prefix of the MinGW-w64 libraries")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZGW_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ZGW_MINGW_HOST} ${ZGW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ZGW_MINGW_PREFIX}/lib/pkgconfig:/usr/${ZGW_MINGW_HOST}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross build for 32-bit Windows with Debian's MinGW-w64 compilers, posix
# thread model (std::thread and std::mutex). Tests run under Wine.
set(QW_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

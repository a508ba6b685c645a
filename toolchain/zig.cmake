# Portable build: zig's clang driver (the ziglang package, installed like any other build
# requirement) compiles against the symbols of an old glibc and links LLVM's C++ runtime
# (libc++, libc++abi, libunwind) statically, so the module loads on older Linux systems.

# The newest glibc symbol version the built module may reference.
set(VSG_GLIBC_FLOOR 2.14)

# Found again when the build tree outlives the Python environment it was configured with.
if(NOT VSG_ZIG OR NOT EXISTS "${VSG_ZIG}")
  if(Python_EXECUTABLE)
    set(_vsg_python "${Python_EXECUTABLE}")
  else()
    find_program(_vsg_python NAMES python3 python REQUIRED)
  endif()
  execute_process(
    COMMAND "${_vsg_python}" -c
            "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
    OUTPUT_VARIABLE _vsg_zig OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _vsg_rc)
  if(NOT _vsg_rc EQUAL 0 OR NOT EXISTS "${_vsg_zig}")
    message(FATAL_ERROR "The portable build needs the ziglang package in ${_vsg_python} "
                        "(pip install ziglang), or VSG_PORTABLE=OFF for the system compiler.")
  endif()
  set(VSG_ZIG "${_vsg_zig}" CACHE FILEPATH "zig executable of the portable build" FORCE)
endif()

set(CMAKE_CXX_COMPILER "${VSG_ZIG}" c++ -target "${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu.${VSG_GLIBC_FLOOR}")
# glibc before 2.16 has no aligned_alloc, so the C++ runtime built for it has no aligned
# operator new: `new` of a type aligned beyond 16 bytes would not honour its alignment, and the
# code allocates none.
set(CMAKE_CXX_FLAGS_INIT "-fno-aligned-new")
# The compiler checks CMake runs in scratch projects use the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VSG_ZIG)

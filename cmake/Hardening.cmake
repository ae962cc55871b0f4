# The hardening Debian's build flags give a package, for the Linux build:
# checked buffer calls where the compiler knows the sizes, a guard against
# stack overwrites, a position-independent executable, and relocations bound
# at start and then made read-only.
option(LATCHSWEEP_HARDENING "Build the Linux program with the hardening flags" ON)
if(LATCHSWEEP_HARDENING AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # _FORTIFY_SOURCE needs the optimizer: not in a Debug build.
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_compile_options(-fstack-protector-strong)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

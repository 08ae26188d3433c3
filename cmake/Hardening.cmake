# The programs run as root over trees that anyone may have filled: every target is built with
# the compiler's and the linker's protections. A sanitizer build checks more than these do, and
# _FORTIFY_SOURCE would hide library calls from its interceptors, so it is left as it is.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

function(quolm_harden_windows)
  # Relocatable at a random 64-bit base, data never executable.
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
endfunction()

function(quolm_harden_elf)
  if(QUOLM_PORTABLE)
    # The static build links with -static-pie; the -pie that CMake would add makes it dynamic.
    add_compile_options(-fPIE)
  else()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
    check_pie_supported(LANGUAGES C CXX)
  endif()
  add_compile_options(-fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "quolm_has${flag}" result)
    check_cxx_compiler_flag(${flag} ${result})
    if(${result})
      add_compile_options(${flag})
    endif()
  endforeach()
  # Level 3 checks sizes known only at run time too; it needs the compiler's dynamic object size.
  check_cxx_source_compiles(
    "int main() { char b[4]; return __builtin_dynamic_object_size(b, 0) == 4 ? 0 : 1; }"
    quolm_has_dynamic_object_size)
  set(fortify_level 2)
  if(quolm_has_dynamic_object_size)
    set(fortify_level 3)
  endif()
  # The checks need the optimiser; without it the C library warns, and warnings are errors.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${fortify_level}>")
  # Full RELRO: relocations done at start, then the tables made read-only.
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()

if(NOT QUOLM_FUZZ AND NOT QUOLM_TSAN)
  if(WIN32)
    quolm_harden_windows()
  elseif(NOT MSVC)
    quolm_harden_elf()
  endif()
endif()

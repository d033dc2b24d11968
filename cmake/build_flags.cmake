# wiki_filter_build_flags: the compiler and linker flags of the project's own code, an
# INTERFACE library every target of the project links: warnings, 64-bit file offsets,
# the hardening of docs/releasing.md (Hardening), no path in any object, the sanitizers.

add_library(wiki_filter_build_flags INTERFACE)

# The warnings alone, for code of the project's that is not part of the
# program and takes none of its other flags (the tests' preloaded library).
add_library(wiki_filter_warnings INTERFACE)
if(MSVC)
  target_compile_options(wiki_filter_warnings INTERFACE /W4 $<$<BOOL:${WIKI_FILTER_WERROR}>:/WX>)
else()
  target_compile_options(wiki_filter_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow $<$<BOOL:${WIKI_FILTER_WERROR}>:-Werror>)
endif()
target_link_libraries(wiki_filter_build_flags INTERFACE wiki_filter_warnings)

if(NOT WIN32)
  # Large files on 32-bit systems too: 64-bit off_t and file calls, so that an
  # input over 2 GiB opens. Nothing changes on 64-bit systems.
  target_compile_definitions(wiki_filter_build_flags INTERFACE _FILE_OFFSET_BITS=64)
endif()

if(WIKI_FILTER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang (CXX=clang++)")
  endif()
  # Coverage for libFuzzer in everything of the project; the sanitizers come with it.
  set(WIKI_FILTER_SANITIZE ON)
  target_compile_options(wiki_filter_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(WIKI_FILTER_SANITIZE)
  target_compile_options(wiki_filter_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(wiki_filter_build_flags INTERFACE -fsanitize=address,undefined)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # Each flag only where CXXFLAGS and LDFLAGS give nothing of its kind (docs/releasing.md,
  # Hardening); a program with the property WIKI_FILTER_STATIC_PIE links as a static PIE.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(given_compile_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ")
  set(given_link_flags " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type}} ")
  string(REPLACE "," " " given_link_words "${given_link_flags}")
  if(NOT given_compile_flags MATCHES " -f(no-)?(PIE|pie|PIC|pic)[ =]")
    target_compile_options(wiki_filter_build_flags INTERFACE -fPIE)
  endif()
  if(NOT given_compile_flags MATCHES " -f(no-)?stack-protector")
    target_compile_options(wiki_filter_build_flags INTERFACE -fstack-protector-strong)
  endif()
  if(NOT given_compile_flags MATCHES "[ ,]-[DU] ?_FORTIFY_SOURCE[ =]")
    target_compile_options(wiki_filter_build_flags INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  endif()
  set(pie_link_option -pie)
  if(given_link_flags MATCHES " -(no-|static-)?pie ")
    set(pie_link_option "")
  endif()
  target_link_options(wiki_filter_build_flags INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:WIKI_FILTER_STATIC_PIE>>,-static-pie,${pie_link_option}>)
  foreach(binding relro now)
    if(NOT given_link_words MATCHES " -z ?(no)?${binding} ")
      target_link_options(wiki_filter_build_flags INTERFACE "LINKER:-z,${binding}")
    endif()
  endforeach()
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(wiki_filter_build_flags INTERFACE
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
endif()

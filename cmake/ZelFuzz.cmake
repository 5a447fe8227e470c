# ZEL_BUILD_FUZZERS: every target of the tree is compiled with libFuzzer's
# coverage instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer,
# and tests/fuzz adds one fuzzer executable per decoder. libFuzzer ships
# with clang only (scripts/fuzz.sh configures such a build).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZEL_BUILD_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
endif()
# clang 14's -fsanitize=function emits prologue data that its assembler
# cannot place in a coroutine's split functions ("Cannot represent a
# difference across sections"): it is left out of the undefined-behaviour set.
# -O1 whatever the build type: unoptimised code runs the fuzzers at a
# fraction of the speed, and the sanitizers' reports stay exact at -O1.
add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

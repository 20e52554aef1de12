# The host build: the stub's own sources under the sanitizers, against the fake firmware.
find_package(GTest CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

# The check of function types would read the bytes in front of the kernel's entry point.
set(sanitizers -fsanitize=address,undefined -fno-sanitize=function,vptr -fno-sanitize-recover=all)
add_compile_options(${sanitizers} -gdwarf-4 -fno-omit-frame-pointer)
add_link_options(${sanitizers} -fuse-ld=lld)

# The fake firmware ends a halt, and a kernel that runs, by throwing through the stub's frames.
add_library(stub OBJECT ${CORVANE_SOURCES})
target_compile_options(stub PRIVATE ${CORVANE_PRODUCT_FLAGS} -O1 -fasynchronous-unwind-tables -fsanitize=fuzzer-no-link)

add_library(fake STATIC
    tests/fake/builders.cpp
    tests/fake/core.cpp
    tests/fake/devices.cpp
    tests/fake/images.cpp
    tests/fake/storage.cpp
    $<TARGET_OBJECTS:stub>)
target_compile_options(fake PRIVATE -O1)
target_include_directories(fake PUBLIC tests)
target_link_libraries(fake PRIVATE OpenSSL::Crypto ZLIB::ZLIB)

file(GLOB unit_tests CONFIGURE_DEPENDS tests/unit/*-test.cpp)
add_executable(unit-tests ${unit_tests})
target_link_libraries(unit-tests PRIVATE fake GTest::gmock GTest::gtest_main)
target_precompile_headers(unit-tests PRIVATE <gmock/gmock.h>)

add_custom_target(fuzzers)
foreach(name bmp gpt kernel options sections smbios)
    add_executable(fuzz-${name} tests/fuzz/${name}.cpp tests/fuzz/harness.cpp)
    target_link_libraries(fuzz-${name} PRIVATE fake -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz-${name})
endforeach()

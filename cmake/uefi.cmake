# The UEFI build.
find_program(CORVANE_LINKER lld-link REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE "\"${CORVANE_LINKER}\" <LINK_FLAGS> <OBJECTS> /out:<TARGET>")

add_compile_options(
    ${CORVANE_PRODUCT_FLAGS}
    -Os
    -nostdlibinc
    -mno-red-zone        # the firmware's interrupts run on the same stack
    -mgeneral-regs-only  # not every firmware has the vector unit switched on
    -mno-stack-arg-probe)

add_link_options(
    /subsystem:efi_application
    /nodefaultlib
    /nxcompat
    /dynamicbase
    /Brepro
    /WX)

function(add_efi_application name entry)
    add_executable(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES SUFFIX .efi)
    target_link_options(${name} PRIVATE /entry:${entry})
endfunction()

# The second field of the stub's line is its security generation. Raise it to have shim revoke all earlier releases.
set(CORVANE_SBAT
"sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md
corvane-stub,1,The corvane developers,corvane-stub,${PROJECT_VERSION},-
")
set(CORVANE_SBAT_DISTRIBUTOR "" CACHE STRING
    "A distributor's own SBAT line: component,generation,vendor,package,version,URL")
if(CORVANE_SBAT_DISTRIBUTOR)
    # shim refuses an image with a malformed line, and that would only show at boot.
    if(NOT CORVANE_SBAT_DISTRIBUTOR MATCHES "^[^,\n]+,[0-9]+,[^,\n]+,[^,\n]+,[^,\n]+,[^,\n]+$")
        message(FATAL_ERROR "CORVANE_SBAT_DISTRIBUTOR must be one line: component,generation,vendor,package,version,URL")
    endif()
    string(APPEND CORVANE_SBAT "${CORVANE_SBAT_DISTRIBUTOR}\n")
endif()
configure_file(cmake/metadata-sections.cpp.in generated/metadata-sections.cpp @ONLY)

add_efi_application(corvane-stub stub_entry_point
    ${CORVANE_SOURCES}
    src/boot/compiler-runtime.cpp
    src/boot/cpu.cpp
    src/boot/header-room.cpp
    ${PROJECT_BINARY_DIR}/generated/metadata-sections.cpp)

# A routine checks its guard when it returns, and `run` never does on a successful boot. So there is no link-time
# optimisation, which would move the routines that parse outside bytes into it.
target_compile_options(corvane-stub PRIVATE -fstack-protector-strong)

install(FILES $<TARGET_FILE:corvane-stub> DESTINATION lib/corvane)

add_subdirectory(tests/boot/programs EXCLUDE_FROM_ALL)
